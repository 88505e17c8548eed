// The user exports: one local user (index 0), backed by the kernel state's profile and counted as
// signed in while `signin_user0` is set; the profile settings the title reads and writes; the
// achievements of the title's own data block; and fixed answers for gamer tiles and sessions.
//
// Identity answers are HRESULTs for XamUserGetXUID, XamUserGetSigninInfo (both read by the title
// as 64-bit values, so sign-extended), XamUserGetName and XamUserGetGamerTag; the rest answer
// Win32 codes. No export writes through a null output pointer: those calls answer "invalid
// parameter" instead.

#include "kernel/xam/xam_user.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/cvar.h"
#include "core/logging.h"
#include "core/string_util.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_common.h"
#include "system/guest_range.h"
#include "system/memory.h"
#include "system/xam/user_profile.h"
#include "system/xdbf_file.h"

// Answers the title's calls about the local user by checking the guest arguments and the guest
// memory they name, then reading the one profile that Profile() fetches from the calling kernel
// state. Settings are normally read in two calls, one with size 0 to learn the needed size and one
// with a buffer, while a write copies payloads out of guest memory and hands them to the same
// profile. Achievement texts are gathered once, when the enumerator is created, and later batches
// are laid out from its rows. Many calls with an overlapped record finish through AnswerImmediate,
// but their early parameter errors return directly and leave the record alone.
QOV_DEFINE_UINT32(user_language, 1, "User's language ID", "Kernel");
QOV_DEFINE_BOOL(signin_user0, true,
                "Report a profile signed in on controller 1 (false = nobody signed in)", "Kernel");

namespace qov::kernel::xam {

namespace {

using system::xam::UserProfile;

// The HRESULT answers as the signed values the identity exports return.
constexpr int32_t kHresultInvalidArgument = static_cast<int32_t>(kHresultInvalidArg);
// XamUserGetXUID and XamUserGetSigninInfo return this signed form so that it sign-extends.
// XamUserGetName and XamUserGetGamerTag cast the same code to uint32_t.
constexpr int32_t kHresultUnknownUser = static_cast<int32_t>(kHresultNoSuchUser);

// Covers the name field at offset 24: 15 bytes of name and a terminating zero end exactly at byte
// 40.
constexpr uint32_t kSigninInfoSize = 40;
// Counted without the terminator, so a full name field takes 16 units.
constexpr uint32_t kNameFieldMax = 15;
// Two big-endian words: the number of records and the guest address of the first one.
constexpr uint32_t kProfileHeaderSize = 8;
// Used in both directions. The setting id is at 16 and the value at 24; a written record has its
// type byte at 24, the payload size at 32 and the payload's guest address at 36.
constexpr uint32_t kProfileRecordSize = 40;
// Also bounds the arithmetic of a read: the id list is at most 128 bytes, and header plus records
// at most 8 + 40 * 32 = 1288.
constexpr uint32_t kMaxReadSettings = 32;

constexpr uint32_t kAchievementAppId = 0xFB;
constexpr uint32_t kAchievementOpenMessage = 0xB000A;
constexpr uint32_t kAchievementCloseMessage = 0xB000B;

constexpr uint32_t kNotificationSigninUi = 10;
constexpr uint32_t kNotificationSystemUi = 9;  // XN_SYS_UI

// Loaded atomically on each call, so a change of the cvar shows at the next query. Only the XUID,
// sign-in state and sign-in info exports ask; the name and settings exports answer for user 0
// whatever it says.
bool SignedIn() {
  return std::atomic_ref<bool>(cvars::signin_user0).load(std::memory_order_relaxed);
}

// The exports use the result without a null check, so the kernel state must already hold a profile
// when the title calls them.
UserProfile* Profile() {
  return CallingKernelState()->user_profile();
}

memory::Memory* GuestMemory() {
  return CallingKernelState()->memory();
}

// The index rule most exports share: 0 for user 0, 1317 for users 1 to 3, 87 beyond.
X_RESULT UserIndexCode(uint32_t user_index) {
  if (user_index == 0)
    return X_ERROR_SUCCESS;
  return user_index <= 3 ? kErrorNoSuchUser : kErrorInvalidParameter;
}

}  // namespace

// --- Sign-in and identity ---

int32_t XamUserGetXUID_entry(ppc_u32_t user_index, ppc_u32_t type_mask, ppc_pu64_t xuid) {
  // Zeroing first does two jobs: it rejects an unusable pointer before the plain store below, and
  // it leaves 0 rather than stale data when a later check fails.
  if (!StoreGuestOut(xuid, uint64_t{0}))
    return kHresultInvalidArgument;
  if (user_index > 3)
    return kHresultInvalidArgument;
  // Either of the two low mask bits is enough, and both give the same XUID: masks 1, 2 and 3
  // succeed, mask 4 answers as if there were no such user.
  if (user_index != 0 || !SignedIn() || (type_mask & 3) == 0)
    return kHresultUnknownUser;
  *xuid = Profile()->xuid();
  return 0;
}
QOV_EXPORT(XamUserGetXUID);

// Has no error answer: an index out of range reads as 0, the same as a user who is not signed in.
uint32_t XamUserGetSigninState_entry(ppc_u32_t user_index) {
  return user_index == 0 && SignedIn() ? 1 : 0;
}
QOV_EXPORT(XamUserGetSigninState);

int32_t XamUserGetSigninInfo_entry(ppc_u32_t user_index, ppc_u32_t, ppc_ptr_t info) {
  if (!info || !runtime::IsGuestRangeWritable(info, kSigninInfoSize))
    return kHresultInvalidArgument;
  auto* record = static_cast<uint8_t*>(info.host_address());
  // Cleared before the user is checked, so a failed query for a valid buffer leaves 40 zero bytes.
  // The success path relies on it too: bytes 8 to 11 and 16 to 23 are not written again, nor is
  // the end of the name field.
  std::memset(record, 0, kSigninInfoSize);
  if (user_index != 0 || !SignedIn())
    return kHresultUnknownUser;
  UserProfile* profile = Profile();
  const uint64_t xuid = profile->xuid();
  // The high half goes first, which makes the two words one big-endian 64-bit value:
  // 0x1122334455667788 is stored as 0x11223344 at 0 and 0x55667788 at 4.
  StoreBE32(record, static_cast<uint32_t>(xuid >> 32));
  StoreBE32(record + 4, static_cast<uint32_t>(xuid));
  StoreBE32(record + 12, 1);
  const std::string& name = profile->name();
  // At most bytes 24 to 38 are written, so byte 39 stays zero and terminates the name. A 20-byte
  // name keeps its first 15 bytes.
  std::memcpy(record + 24, name.data(), std::min<size_t>(name.size(), kNameFieldMax));
  return 0;
}
QOV_EXPORT(XamUserGetSigninInfo);

// Cuts the name to the caller's length instead of refusing a short buffer, unlike
// XamUserGetGamerTag.
uint32_t XamUserGetName_entry(ppc_u32_t user_index, ppc_str_t buffer, ppc_u32_t length) {
  if (user_index > 3)
    return static_cast<uint32_t>(kHresultInvalidArgument);
  if (user_index != 0)
    return static_cast<uint32_t>(kHresultNoSuchUser);
  // Must come before the count below, where a length of 0 would wrap around in the subtraction of
  // 1. It also means that a zero length succeeds even with a null buffer.
  if (length == 0)
    return 0;
  const std::string& name = Profile()->name();
  // Room for the terminator is taken off first. With a 12-byte name, length 8 copies 7 bytes and
  // length 100 copies all 12; length 1 copies none and stores just the terminator.
  const size_t count = std::min<size_t>(std::min<uint32_t>(length, 16) - 1, name.size());
  // Only the bytes really written have to be writable, not the whole length the caller states.
  if (!buffer || !runtime::IsGuestRangeWritable(buffer, count + 1))
    return static_cast<uint32_t>(kHresultInvalidArgument);
  char* out = buffer.host_address();
  std::memcpy(out, name.data(), count);
  out[count] = '\0';
  return 0;
}
QOV_EXPORT(XamUserGetName);

uint32_t XamUserGetGamerTag_entry(ppc_u32_t user_index, ppc_wstr_t buffer, ppc_u32_t length) {
  if (user_index > 3)
    return static_cast<uint32_t>(kHresultInvalidArgument);
  if (user_index != 0)
    return static_cast<uint32_t>(kHresultNoSuchUser);
  // With at least 16 units promised, the longest result (15 units and the terminator) fits, so
  // length is not needed again below.
  if (!buffer || length < 16)
    return static_cast<uint32_t>(kHresultInvalidArgument);
  const std::u16string tag = string::Utf8ToUtf16Replacing(Profile()->name());
  // The cut is made after conversion and counts UTF-16 units, not the bytes of the UTF-8 name.
  const size_t count = std::min<size_t>(tag.size(), kNameFieldMax);
  // Two bytes per unit, terminator included: a 5-unit tag needs 12 writable bytes.
  if (!runtime::IsGuestRangeWritable(buffer, (count + 1) * 2))
    return static_cast<uint32_t>(kHresultInvalidArgument);
  auto* out = buffer.host_address();
  for (size_t i = 0; i < count; ++i)
    out[i] = tag[i];
  out[count] = u'\0';
  return 0;
}
QOV_EXPORT(XamUserGetGamerTag);

uint32_t XamUserCheckPrivilege_entry(ppc_u32_t user_index, ppc_u32_t, ppc_pu32_t result) {
  // Index 255 is accepted like user 0 here; the rule in UserIndexCode would refuse it with 87.
  // Success means that the question was answered, and the answer itself is the 0 stored in result.
  if (user_index == 0 || user_index == 255) {
    if (!StoreGuestOut(result, 0u))
      return kErrorInvalidParameter;
    return X_ERROR_SUCCESS;
  }
  return user_index <= 3 ? kErrorNoSuchUser : kErrorInvalidParameter;
}
QOV_EXPORT(XamUserCheckPrivilege);

uint32_t XamUserContentRestrictionGetFlags_entry(ppc_u32_t user_index, ppc_pu32_t flags) {
  // Does not separate 1 to 3 from larger indices as UserIndexCode does, and leaves flags untouched
  // for them.
  if (user_index != 0)
    return kErrorNoSuchUser;
  if (!StoreGuestOut(flags, 0u))
    return kErrorInvalidParameter;
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamUserContentRestrictionGetFlags);

uint32_t XamUserContentRestrictionGetRating_entry(ppc_u32_t user_index, ppc_u32_t,
                                                  ppc_pu32_t rating, ppc_pu32_t second) {
  if (user_index != 0)
    return kErrorNoSuchUser;
  // Both pointers are tested before either is written, so a refused call changes nothing in guest
  // memory.
  if (!OutputUsable(rating) || !OutputUsable(second))
    return kErrorInvalidParameter;
  *rating = 0x3F;
  *second = 0;
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamUserContentRestrictionGetRating);

uint32_t XamUserContentRestrictionCheckAccess_entry(ppc_u32_t, ppc_u32_t, ppc_u32_t, ppc_u32_t,
                                                    ppc_u32_t, ppc_pu32_t access,
                                                    ppc_u32_t overlapped) {
  if (!StoreGuestOut(access, 1u))
    return kErrorInvalidParameter;
  // The record is completed, yet the call still returns success and not 997, because the answer is
  // already in access.
  if (overlapped)
    CallingKernelState()->CompleteOverlappedImmediate(overlapped, X_ERROR_SUCCESS);
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamUserContentRestrictionCheckAccess);

uint32_t XamUserIsOnlineEnabled_entry(ppc_u32_t) {
  return 1;
}
QOV_EXPORT(XamUserIsOnlineEnabled);

uint32_t XamUserGetMembershipTier_entry(ppc_u32_t user_index) {
  const X_RESULT code = UserIndexCode(user_index);
  // Tier and error share the return value: user 0 gets 6, user 2 gets 1317 and user 9 gets 87.
  return code == X_ERROR_SUCCESS ? 6 : code;
}
QOV_EXPORT(XamUserGetMembershipTier);

// Answers through result when it is given, otherwise through the overlapped record; with both, the
// record is not touched.
uint32_t XamUserAreUsersFriends_entry(ppc_u32_t user_index, ppc_u32_t, ppc_u32_t, ppc_pu32_t result,
                                      ppc_u32_t overlapped) {
  const X_RESULT code = UserIndexCode(user_index);
  // The 0 is stored even for a bad index, whose code is then the return value. An unusable pointer
  // takes precedence over that code.
  if (result)
    return StoreGuestOut(result, 0u) ? code : kErrorInvalidParameter;
  if (overlapped) {
    if (code == X_ERROR_SUCCESS) {
      CallingKernelState()->CompleteOverlappedImmediateEx(overlapped, X_ERROR_SUCCESS, 0, 0);
    } else {
      // The extended error is the Win32 code in HRESULT form: user 2 gives 1317 (0x525), so
      // 0x80070525, and user 9 gives 87, so 0x80070057.
      CallingKernelState()->CompleteOverlappedImmediateEx(overlapped, kErrorFunctionFailed,
                                                          0x80070000u | code, 0);
    }
    // Returned for a failure as well, since the caller finds the outcome in the record.
    return kErrorIoPending;
  }
  // With neither a result pointer nor a record there is nowhere to put the answer.
  return kErrorInvalidParameter;
}
QOV_EXPORT(XamUserAreUsersFriends);

// No dialog: the title hears that the sign-in UI opened and closed again.
uint32_t XamShowSigninUI_entry() {
  system::KernelState* kernel_state = CallingKernelState();
  kernel_state->BroadcastNotification(kNotificationSigninUi, 1);
  kernel_state->BroadcastNotification(kNotificationSystemUi, 0);
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamShowSigninUI);

// --- Profile settings ---

X_RESULT XamUserReadProfileSettingsEx(uint32_t user_index, uint32_t xuid_count, uint32_t xuid_list,
                                      uint32_t setting_count, uint32_t setting_ids,
                                      uint32_t buffer_size_address, uint32_t buffer,
                                      uint32_t overlapped) {
  // Shared body of both read exports. The order matters: arguments, then the size answer, then the
  // user and unknown ids, and only then the first byte of output, so a refused read leaves the
  // buffer as it was.
  memory::Memory* memory = GuestMemory();
  // The size word has to be writable, not just readable, because a size query stores its answer
  // there.
  if (setting_count < 1 || setting_count > kMaxReadSettings || !buffer_size_address ||
      !runtime::IsGuestRangeWritable(memory, buffer_size_address, 4)) {
    return kErrorInvalidParameter;
  }
  uint8_t* size_word = memory->GuestToHost(buffer_size_address);
  // Loaded once; the checks and the stream's bound below all use this copy, so they agree even if
  // the guest changes the word meanwhile.
  const uint32_t buffer_size = LoadBE32(size_word);
  // A null buffer is accepted only together with size 0, which is the size query.
  if (buffer_size != 0 && !buffer)
    return kErrorInvalidParameter;
  if (!runtime::IsGuestRangeReadable(memory, setting_ids, setting_count * 4))
    return kErrorInvalidParameter;
  // Copied to the host so that the sizes computed and the records written belong to the same ids,
  // whatever the guest does to its list in between.
  std::vector<uint32_t> ids(setting_count);
  for (uint32_t i = 0; i < setting_count; ++i)
    ids[i] = LoadBE32(memory->GuestToHost(setting_ids + i * 4));

  UserProfile* profile = Profile();
  // Held until return: the raw Setting pointers collected below are used again when the records
  // are written, and their payloads must still have the sizes added up here.
  auto lock = profile->Lock();
  // A write may store any number of bytes under any id (even an int32 id, whose reserve is 0),
  // so the size covers whichever is larger per id: the id's reserve or the payload stored.
  uint64_t required = kProfileHeaderSize + uint64_t{kProfileRecordSize} * setting_count;
  std::vector<UserProfile::Setting*> settings(setting_count);
  for (uint32_t i = 0; i < setting_count; ++i) {
    // Null for an id the profile does not know. That is not refused yet: the id still counts with
    // its reserve, so a size query succeeds in giving a size for it.
    settings[i] = profile->GetSetting(ids[i]);
    const uint64_t stored = settings[i] && settings[i]->has_value ? settings[i]->payload_size() : 0;
    // For one setting with reserve 0 and a stored payload of 20 bytes the total becomes 8 + 40 +
    // 20 = 68.
    required += std::max<uint64_t>(UserProfile::PayloadReserve(ids[i]), stored);
  }
  if (!buffer || buffer_size < required) {
    // Only a size of 0 asks for the required size. A buffer that is merely too small gets the same
    // error, but its size word stays unchanged.
    if (buffer_size == 0)
      StoreBE32(size_word, static_cast<uint32_t>(required));
    return kErrorInsufficientBuffer;
  }
  // The whole stated size is checked, not just the required part, because the payload stream below
  // is bounded by buffer_size.
  if (!runtime::IsGuestRangeWritable(memory, buffer, buffer_size))
    return kErrorInvalidParameter;

  // A XUID list of no XUIDs is no list.
  const bool with_xuids = xuid_list != 0 && xuid_count != 0;
  // The index matters only without a XUID list. From here on answers go through AnswerImmediate,
  // so the overlapped record takes part in failures too.
  if (!with_xuids && user_index != 0)
    return AnswerImmediate(overlapped, kErrorNoSuchUser);
  // The loop goes on after the first unknown id so that each of them is logged before the call
  // fails as a whole.
  bool missing = false;
  for (uint32_t i = 0; i < setting_count; ++i) {
    if (!settings[i]) {
      QOV_LOG_ERROR(kLogKrnl,
                    "qovXamUserReadProfileSettingsEx requested unimplemented setting {:08X}",
                    ids[i]);
      missing = true;
    }
  }
  if (missing)
    return AnswerImmediate(overlapped, kErrorInvalidParameter);

  uint8_t* out = memory->GuestToHost(buffer);
  StoreBE32(out, setting_count);
  // A guest address, not a host pointer: the title follows it to the first record.
  StoreBE32(out + 4, buffer + kProfileHeaderSize);
  // Payloads start behind the last record: with 3 settings at 8 + 120 = 128.
  const uint32_t payload_start = kProfileHeaderSize + kProfileRecordSize * setting_count;
  // The stream spans the whole buffer but starts at payload_start, so payloads are appended
  // without touching the records. The guest address of the buffer goes along with the host
  // pointer.
  UserProfile::PayloadStream payload{stream::ByteStream(out, buffer_size, payload_start), buffer};
  for (uint32_t i = 0; i < setting_count; ++i) {
    uint8_t* record = out + kProfileHeaderSize + kProfileRecordSize * i;
    // The guest's buffer may hold old data; clearing it makes the gaps, and the value of a setting
    // that has none, read as zero.
    std::memset(record, 0, kProfileRecordSize);
    const UserProfile::Setting* setting = settings[i];
    const uint32_t source = !setting->has_value                                 ? 0
                            : UserProfile::IsTitleSpecific(setting->setting_id) ? 2
                                                                                : 1;
    StoreBE32(record, source);
    // The entries of the list are not read: each record carries the local profile's own XUID.
    // Without a list the index is stored instead, which can only be 0 after the check above.
    if (with_xuids) {
      const uint64_t xuid = profile->xuid();
      StoreBE32(record + 8, static_cast<uint32_t>(xuid >> 32));
      StoreBE32(record + 12, static_cast<uint32_t>(xuid));
    } else {
      StoreBE32(record + 8, user_index);
    }
    StoreBE32(record + 16, ids[i]);
    // A known setting without a value still gets its record, with source 0 and a zero value field.
    if (setting->has_value)
      setting->WriteGuestValue(record + 24, payload);
  }
  return AnswerImmediate(overlapped, X_ERROR_SUCCESS);
}

// The first argument is ignored; the rest goes to the shared body.
uint32_t XamUserReadProfileSettings_entry(ppc_u32_t, ppc_u32_t user_index, ppc_u32_t xuid_count,
                                          ppc_u32_t xuid_list, ppc_u32_t setting_count,
                                          ppc_u32_t setting_ids, ppc_u32_t buffer_size,
                                          ppc_u32_t buffer, ppc_u32_t overlapped) {
  return XamUserReadProfileSettingsEx(user_index, xuid_count, xuid_list, setting_count, setting_ids,
                                      buffer_size, buffer, overlapped);
}
QOV_EXPORT(XamUserReadProfileSettings);

// Differs from the plain export by one more ignored argument, between the size address and the
// buffer.
uint32_t XamUserReadProfileSettingsEx_entry(ppc_u32_t, ppc_u32_t user_index, ppc_u32_t xuid_count,
                                            ppc_u32_t xuid_list, ppc_u32_t setting_count,
                                            ppc_u32_t setting_ids, ppc_u32_t buffer_size, ppc_u32_t,
                                            ppc_u32_t buffer, ppc_u32_t overlapped) {
  return XamUserReadProfileSettingsEx(user_index, xuid_count, xuid_list, setting_count, setting_ids,
                                      buffer_size, buffer, overlapped);
}
QOV_EXPORT(XamUserReadProfileSettingsEx);

uint32_t XamUserWriteProfileSettings_entry(ppc_u32_t, ppc_u32_t user_index, ppc_u32_t setting_count,
                                           ppc_u32_t settings, ppc_u32_t overlapped) {
  // These errors return directly; from the next check on, the user's code can reach the overlapped
  // record.
  if (setting_count == 0 || !settings)
    return kErrorInvalidParameter;
  if (user_index != 0)
    return AnswerImmediate(overlapped, kErrorNoSuchUser);
  memory::Memory* memory = GuestMemory();
  // The product is formed in 64 bits and clamped, because it could wrap in 32: 0x06666667 records
  // would come out as just 24 bytes and pass the check.
  if (!runtime::IsGuestRangeReadable(
          memory, settings,
          static_cast<uint32_t>(
              std::min<uint64_t>(uint64_t{kProfileRecordSize} * setting_count, 0xFFFFFFFFu)))) {
    return kErrorInvalidParameter;
  }
  UserProfile* profile = Profile();
  // A record whose file could not be written fails the call (the first such failure is the
  // answer); the records after it are still stored.
  X_RESULT answer = X_ERROR_SUCCESS;
  for (uint32_t i = 0; i < setting_count; ++i) {
    const uint8_t* record = memory->GuestToHost(settings + kProfileRecordSize * i);
    const uint8_t type = record[24];
    // Skipped silently, unlike the cases below, which log an error. None of the skipped records
    // changes the answer, so a call that stored nothing can still succeed.
    if (type == 0xFF)
      continue;
    const uint32_t setting_id = LoadBE32(record + 16);
    QOV_LOG_DEBUG(kLogKrnl,
                  "XamUserWriteProfileSettings: setting index [{}]: from={} setting_id={:08X} "
                  "data.type={}",
                  i, LoadBE32(record), setting_id, type);
    // Type 0 is let through and handled exactly like binary: size and address are taken from the
    // same two words.
    if (type != 0 && type != UserProfile::kTypeBinary) {
      QOV_LOG_ERROR(kLogKrnl, "XamUserWriteProfileSettings: Unimplemented data type {}", type);
      continue;
    }
    const uint32_t size = LoadBE32(record + 32);
    const uint32_t address = LoadBE32(record + 36);
    // Tested before the vector is allocated, since the size comes straight from the guest. A
    // payload of exactly the limit is accepted.
    if (size > UserProfile::kMaxSettingBytes) {
      QOV_LOG_ERROR(kLogKrnl,
                    "XamUserWriteProfileSettings: setting {:08X} of {} bytes is larger than 64 "
                    "KiB; skipped",
                    setting_id, size);
      continue;
    }
    // The zero fill is the value when the record has no address: size 16 with address 0 stores 16
    // zero bytes.
    std::vector<uint8_t> bytes(size, 0);
    if (address != 0) {
      if (!runtime::IsGuestRangeReadable(memory, address, size)) {
        QOV_LOG_ERROR(kLogKrnl,
                      "XamUserWriteProfileSettings: setting {:08X}: {} bytes at {:08X} are not "
                      "readable guest memory; skipped",
                      setting_id, size, address);
        continue;
      }
      // The profile gets its own copy, so the title may reuse its memory after the call.
      std::memcpy(bytes.data(), memory->GuestToHost(address), size);
    }
    // Ownership passes to the profile. The setting is stored as binary under any id, which is why
    // a read has to compare the reserve with the stored size.
    const X_RESULT stored = profile->AddSetting(
        std::make_unique<UserProfile::BinarySetting>(setting_id, std::move(bytes)));
    if (stored != X_ERROR_SUCCESS && answer == X_ERROR_SUCCESS)
      answer = stored;
  }
  return AnswerImmediate(overlapped, answer);
}
QOV_EXPORT(XamUserWriteProfileSettings);

// --- Achievements ---

XStaticAchievementEnumerator::XStaticAchievementEnumerator(system::KernelState* kernel_state,
                                                           uint32_t items_per_enumerate,
                                                           uint32_t flags)
    : XEnumerator(kernel_state, items_per_enumerate,
                  (flags & 7) != 0 ? kDetailedItemSize : kRecordSize),
      detail_flags_(flags) {}

// Writes the next batch, continuing at next_row_, as packed records followed by their texts. With
// 25 rows and 10 items per call the batches hold 10, 10 and 5 rows, and the fourth call answers
// kNoMoreFiles without setting out_count.
X_RESULT XStaticAchievementEnumerator::WriteItemsLocked(uint8_t* buffer, uint32_t* out_count) {
  const size_t n = std::min<size_t>(items_per_enumerate(), rows_.size() - next_row_);
  if (n == 0)
    return kNoMoreFiles;
  // The records point to their texts by guest address, so the host buffer is translated once and
  // the offsets are added to it.
  const uint32_t guest_buffer = kernel_state()->memory()->GuestAddressFromHost(buffer);
  // Texts follow room for a whole batch of records, whatever this batch holds.
  const uint64_t text_offset = uint64_t{items_per_enumerate()} * kRecordSize;
  uint64_t cursor = text_offset;
  // Shared by the batch, not fixed per record: a long text may use what shorter ones leave over.
  // It grows with the rows in this batch, while the text offset does not.
  uint64_t budget = uint64_t{n} * kTextBudgetPerRecord;
  // Returns the guest address of the stored text, or 0 when its flag bit is clear or it does not
  // fit. A refused text uses no budget, so a shorter one after it can still be stored.
  auto write_text = [&](const std::u16string& text, uint32_t bit) -> uint32_t {
    // Bytes with the terminator: a text of 3 units takes 8.
    const uint64_t size = (uint64_t{text.size()} + 1) * 2;
    if (!(detail_flags_ & bit) || size > budget)
      return 0;
    uint8_t* at = buffer + cursor;
    for (size_t i = 0; i < text.size(); ++i)
      StoreBE16(at + i * 2, text[i]);
    StoreBE16(at + text.size() * 2, 0);
    const uint32_t address = guest_buffer + static_cast<uint32_t>(cursor);
    cursor += size;
    budget -= size;
    return address;
  };
  for (size_t i = 0; i < n; ++i) {
    // Rows are consumed as they are written, so each appears in one batch only.
    const AchievementRow& row = rows_[next_row_++];
    // Records are kRecordSize apart even when texts were requested; item_size() serves to size the
    // buffer, not as the stride.
    uint8_t* record = buffer + i * kRecordSize;
    StoreBE32(record, row.id);
    // Bits 1, 2 and 4 select label, description and unachieved text; they are the bits for which
    // the constructor picks the detailed item size.
    StoreBE32(record + 4, write_text(row.label, 1));
    StoreBE32(record + 8, write_text(row.description, 2));
    StoreBE32(record + 12, write_text(row.unachieved, 4));
    StoreBE32(record + 16, row.image_id);
    StoreBE32(record + 20, row.gamerscore);
    StoreBE32(record + 24, static_cast<uint32_t>(row.unlock_time >> 32));
    StoreBE32(record + 28, static_cast<uint32_t>(row.unlock_time));
    StoreBE32(record + 32, row.flags);
  }
  if (out_count)
    *out_count = static_cast<uint32_t>(n);
  return X_ERROR_SUCCESS;
}

uint32_t XamUserCreateAchievementEnumerator_entry(ppc_u32_t, ppc_u32_t user_index, ppc_u32_t,
                                                  ppc_u32_t detail_flags, ppc_u32_t,
                                                  ppc_u32_t item_count, ppc_pu32_t buffer_size,
                                                  ppc_pu32_t handle_out) {
  // Both outputs are tested before the enumerator is created. Indices 0 to 3 are all accepted
  // here, although only user 0 has a profile.
  if (item_count == 0 || !OutputUsable(buffer_size) || user_index >= 4 || !OutputUsable(handle_out))
    return kErrorInvalidParameter;
  system::KernelState* kernel_state = CallingKernelState();
  // Held by a reference from the start, so that the early return below releases it.
  system::object_ref<XStaticAchievementEnumerator> enumerator(
      new XStaticAchievementEnumerator(kernel_state, item_count, detail_flags));
  *buffer_size = static_cast<uint32_t>(uint64_t{enumerator->item_size()} * item_count);
  // The buffer size has been stored by now and stays so on failure, whereas handle_out is written
  // only on success.
  const X_STATUS status = enumerator->Initialize(
      user_index, kAchievementAppId, kAchievementOpenMessage, kAchievementCloseMessage, 0);
  if (XFailed(status))
    return status;
  const kernel::util::XdbfFile xdbf = kernel_state->GetTitleXdbf();
  // A title without the data block still gets a valid enumerator, whose first batch then reports
  // that there are no more items.
  if (!xdbf.empty()) {
    // Chosen once, so all texts of this enumerator use the same language even if the cvar changes
    // later.
    const uint32_t language = xdbf.GetBestLanguage(
        std::atomic_ref<uint32_t>(cvars::user_language).load(std::memory_order_relaxed));
    // Texts of the title's block are outside input: invalid UTF-8 becomes U+FFFD.
    auto text = [&](uint16_t string_id) {
      return string::Utf8ToUtf16Replacing(xdbf.GetString(language, string_id));
    };
    // All rows are appended before the handle is stored for the title, so it cannot enumerate a
    // half-filled list through it.
    for (const auto& entry : xdbf.GetAchievements()) {
      AchievementRow row;
      row.id = entry.id;
      row.label = text(entry.label_id);
      row.description = text(entry.description_id);
      row.unachieved = text(entry.unachieved_id);
      row.image_id = entry.image_id;
      row.gamerscore = entry.gamerscore;
      row.flags = entry.flags;
      enumerator->AppendRow(std::move(row));
    }
  }
  *handle_out = enumerator->handle();
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamUserCreateAchievementEnumerator);

// --- Gamer tiles and sessions: fixed answers, nothing kept ---

uint32_t XamParseGamerTileKey_entry(ppc_u32_t, ppc_pu32_t first, ppc_pu32_t second,
                                    ppc_pu32_t third) {
  // All three are tested first; one unusable pointer means that none is written.
  if (!OutputUsable(first) || !OutputUsable(second) || !OutputUsable(third))
    return kErrorInvalidParameter;
  *first = 0xC0DE0001;
  *second = 0xC0DE0002;
  *third = 0xC0DE0003;
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamParseGamerTileKey);

uint32_t XamReadTileToTexture_entry(ppc_u32_t, ppc_u32_t, ppc_u32_t tile, ppc_u32_t,
                                    ppc_u32_t texture, ppc_u32_t pitch, ppc_u32_t height,
                                    ppc_u32_t overlapped) {
  if (tile == 0 || texture == 0)
    return kErrorInvalidParameter;
  // Formed in 64 bits: a pitch and height of 0x10000 each would give 0 in 32 bits and skip the
  // fill.
  const uint64_t size = uint64_t{pitch} * height;
  memory::Memory* memory = GuestMemory();
  // An empty tile touches no memory, so its texture address is not checked beyond being non-zero,
  // and the call still succeeds.
  if (size != 0) {
    if (!runtime::IsGuestRangeWritable(memory, texture, size))
      return kErrorInvalidParameter;
    memory->Fill(texture, static_cast<uint32_t>(size), 0xFF);
  }
  return AnswerImmediate(overlapped, X_ERROR_SUCCESS);
}
QOV_EXPORT(XamReadTileToTexture);

uint32_t XamWriteGamerTile_entry(ppc_u32_t, ppc_u32_t, ppc_u32_t, ppc_u32_t, ppc_u32_t,
                                 ppc_u32_t overlapped) {
  return AnswerImmediate(overlapped, X_ERROR_SUCCESS);
}
QOV_EXPORT(XamWriteGamerTile);

uint32_t XamSessionCreateHandle_entry(ppc_pu32_t handle_out) {
  // Each call hands out the same value, and no object is created for it.
  if (!StoreGuestOut(handle_out, 0xCAFEDEADu))
    return kErrorInvalidParameter;
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamSessionCreateHandle);

uint32_t XamSessionRefObjByHandle_entry(ppc_u32_t, ppc_pu32_t out) {
  // The handle passed in is ignored, so any value, not just the one from XamSessionCreateHandle,
  // gets this answer.
  if (!StoreGuestOut(out, 0xDEADF00Du))
    return kErrorInvalidParameter;
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamSessionRefObjByHandle);

// --- Exports without behaviour ---

QOV_STUB(XamUserAddRecentPlayer);
QOV_STUB(XamUserAllowedToPostToSocialNetwork);
QOV_STUB(XamUserCreateAvatarAssetEnumerator);
QOV_STUB(XamUserCreatePlayerEnumerator);
QOV_STUB(XamUserCreateStatsEnumerator);
QOV_STUB(XamUserCreateTitlesPlayedEnumerator);
QOV_STUB(XamUserFlushLogonQueue);
QOV_STUB(XamUserGetAge);
QOV_STUB(XamUserGetAgeGroup);
QOV_STUB(XamUserGetCachedUserFlags);
QOV_STUB(XamUserGetDeviceId);
QOV_STUB(XamUserGetIndexFromXUID);
QOV_STUB(XamUserGetMembershipTierFromXUID);
QOV_STUB(XamUserGetOnlineCountryFromXUID);
QOV_STUB(XamUserGetOnlineLanguageFromXUID);
QOV_STUB(XamUserGetOnlineXUIDFromOfflineXUID);
QOV_STUB(XamUserGetReportingInfo);
QOV_STUB(XamUserGetRequestedUserIndexMask);
QOV_STUB(XamUserGetSubscriptionType);
QOV_STUB(XamUserGetUserFlags);
QOV_STUB(XamUserGetUserFlagsFromXUID);
QOV_STUB(XamUserGetUserIndexMask);
QOV_STUB(XamUserGetUserTenure);
QOV_STUB(XamUserGetUsersMissingAvatars);
QOV_STUB(XamUserGetXUIDForTFA);
QOV_STUB(XamUserInvalidateProfileSetting);
QOV_STUB(XamUserIsGuest);
QOV_STUB(XamUserIsLogonPreviewModeEnabled);
QOV_STUB(XamUserIsParentalControlled);
QOV_STUB(XamUserIsPartial);
QOV_STUB(XamUserIsPartialProfile);
QOV_STUB(XamUserIsUnsafeProgrammingAllowed);
QOV_STUB(XamUserLockLogonPreviewMode);
QOV_STUB(XamUserLogon);
QOV_STUB(XamUserLogonEx);
QOV_STUB(XamUserLookupDevice);
QOV_STUB(XamUserNuiBind);
QOV_STUB(XamUserNuiEnableBiometric);
QOV_STUB(XamUserNuiGetEnrollmentIndex);
QOV_STUB(XamUserNuiGetUserIndex);
QOV_STUB(XamUserNuiGetUserIndexForBind);
QOV_STUB(XamUserNuiGetUserIndexForSignin);
QOV_STUB(XamUserNuiIsBiometricEnabled);
QOV_STUB(XamUserNuiUnbind);
QOV_STUB(XamUserOverrideBindingCallbacks);
QOV_STUB(XamUserOverrideDeviceBindings);
QOV_STUB(XamUserOverrideGlobalState);
QOV_STUB(XamUserOverrideUserInfo);
QOV_STUB(XamUserPrefetchProfileSettings);
QOV_STUB(XamUserProfileSync);
QOV_STUB(XamUserReadUserPreference);
QOV_STUB(XamUserResetSubscriptionType);
QOV_STUB(XamUserUnlockLogonPreviewMode);
QOV_STUB(XamUserUpdateRecentPlayer);
QOV_STUB(XamUserValidateAvatarManifest);
QOV_STUB(XamUserWriteUserPreference);
QOV_STUB(XamVerifyPasscode);

// Lists the exports and stubs defined above under their module name; adding or renaming one means
// changing both places.
QOV_EXPORT_UNIT(
    xam_user, "xam.xex", QOV_IMPORT(XamUserGetXUID), QOV_IMPORT(XamUserGetSigninState),
    QOV_IMPORT(XamUserGetSigninInfo), QOV_IMPORT(XamUserGetName), QOV_IMPORT(XamUserGetGamerTag),
    QOV_IMPORT(XamUserReadProfileSettings), QOV_IMPORT(XamUserReadProfileSettingsEx),
    QOV_IMPORT(XamUserWriteProfileSettings), QOV_IMPORT(XamUserCheckPrivilege),
    QOV_IMPORT(XamUserContentRestrictionGetFlags), QOV_IMPORT(XamUserContentRestrictionGetRating),
    QOV_IMPORT(XamUserContentRestrictionCheckAccess), QOV_IMPORT(XamUserIsOnlineEnabled),
    QOV_IMPORT(XamUserGetMembershipTier), QOV_IMPORT(XamUserAreUsersFriends),
    QOV_IMPORT(XamShowSigninUI), QOV_IMPORT(XamUserCreateAchievementEnumerator),
    QOV_IMPORT(XamParseGamerTileKey), QOV_IMPORT(XamReadTileToTexture),
    QOV_IMPORT(XamWriteGamerTile), QOV_IMPORT(XamSessionCreateHandle),
    QOV_IMPORT(XamSessionRefObjByHandle), QOV_IMPORT(XamUserAddRecentPlayer),
    QOV_IMPORT(XamUserAllowedToPostToSocialNetwork), QOV_IMPORT(XamUserCreateAvatarAssetEnumerator),
    QOV_IMPORT(XamUserCreatePlayerEnumerator), QOV_IMPORT(XamUserCreateStatsEnumerator),
    QOV_IMPORT(XamUserCreateTitlesPlayedEnumerator), QOV_IMPORT(XamUserFlushLogonQueue),
    QOV_IMPORT(XamUserGetAge), QOV_IMPORT(XamUserGetAgeGroup),
    QOV_IMPORT(XamUserGetCachedUserFlags), QOV_IMPORT(XamUserGetDeviceId),
    QOV_IMPORT(XamUserGetIndexFromXUID), QOV_IMPORT(XamUserGetMembershipTierFromXUID),
    QOV_IMPORT(XamUserGetOnlineCountryFromXUID), QOV_IMPORT(XamUserGetOnlineLanguageFromXUID),
    QOV_IMPORT(XamUserGetOnlineXUIDFromOfflineXUID), QOV_IMPORT(XamUserGetReportingInfo),
    QOV_IMPORT(XamUserGetRequestedUserIndexMask), QOV_IMPORT(XamUserGetSubscriptionType),
    QOV_IMPORT(XamUserGetUserFlags), QOV_IMPORT(XamUserGetUserFlagsFromXUID),
    QOV_IMPORT(XamUserGetUserIndexMask), QOV_IMPORT(XamUserGetUserTenure),
    QOV_IMPORT(XamUserGetUsersMissingAvatars), QOV_IMPORT(XamUserGetXUIDForTFA),
    QOV_IMPORT(XamUserInvalidateProfileSetting), QOV_IMPORT(XamUserIsGuest),
    QOV_IMPORT(XamUserIsLogonPreviewModeEnabled), QOV_IMPORT(XamUserIsParentalControlled),
    QOV_IMPORT(XamUserIsPartial), QOV_IMPORT(XamUserIsPartialProfile),
    QOV_IMPORT(XamUserIsUnsafeProgrammingAllowed), QOV_IMPORT(XamUserLockLogonPreviewMode),
    QOV_IMPORT(XamUserLogon), QOV_IMPORT(XamUserLogonEx), QOV_IMPORT(XamUserLookupDevice),
    QOV_IMPORT(XamUserNuiBind), QOV_IMPORT(XamUserNuiEnableBiometric),
    QOV_IMPORT(XamUserNuiGetEnrollmentIndex), QOV_IMPORT(XamUserNuiGetUserIndex),
    QOV_IMPORT(XamUserNuiGetUserIndexForBind), QOV_IMPORT(XamUserNuiGetUserIndexForSignin),
    QOV_IMPORT(XamUserNuiIsBiometricEnabled), QOV_IMPORT(XamUserNuiUnbind),
    QOV_IMPORT(XamUserOverrideBindingCallbacks), QOV_IMPORT(XamUserOverrideDeviceBindings),
    QOV_IMPORT(XamUserOverrideGlobalState), QOV_IMPORT(XamUserOverrideUserInfo),
    QOV_IMPORT(XamUserPrefetchProfileSettings), QOV_IMPORT(XamUserProfileSync),
    QOV_IMPORT(XamUserReadUserPreference), QOV_IMPORT(XamUserResetSubscriptionType),
    QOV_IMPORT(XamUserUnlockLogonPreviewMode), QOV_IMPORT(XamUserUpdateRecentPlayer),
    QOV_IMPORT(XamUserValidateAvatarManifest), QOV_IMPORT(XamUserWriteUserPreference),
    QOV_IMPORT(XamVerifyPasscode));

}  // namespace qov::kernel::xam
