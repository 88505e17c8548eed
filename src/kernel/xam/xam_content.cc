// The content exports: creating, opening, closing, flushing, enumerating and deleting content
// packages and reading or writing their thumbnails, over the kernel state's content-package
// store; and the content-package exports without behaviour, which announce each call.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/logging.h"
#include "kernel/export_unit.h"
#include "kernel/xam/xam_content_device.h"
#include "kernel/xam/xam_content_internal.h"
#include "system/guest_range.h"
#include "system/guest_text.h"
#include "system/memory.h"
#include "system/xam/user_profile.h"
#include "system/xenumerator.h"

namespace qov::kernel::xam {

using system::xam::ContentFileName;
using system::xam::ContentManager;
using system::xam::XCONTENT_AGGREGATE_DATA;
using system::xam::XCONTENT_DATA;

// Turns the short guest record into the long form, so that the store calls below work on one
// record type whichever size the guest passed. The memset comes first because the copies fill only
// part of each text field; the rest must read as zero.
system::xam::XCONTENT_AGGREGATE_DATA WidenContentData(const XCONTENT_DATA& data) {
  XCONTENT_AGGREGATE_DATA wide;
  std::memset(&wide, 0, sizeof(wide));
  wide.data.device_id = data.device_id;
  wide.data.content_type = data.content_type;
  // Stops at the first zero character or after 127 characters. The terminator itself is not
  // copied: the zeros left by the memset end the name.
  for (size_t i = 0; i < 127 && data.display_name[i] != u'\0'; ++i)
    wide.data.display_name[i] = data.display_name[i];
  // The view has a length but no terminator, so exactly that many bytes are copied and the cleared
  // field supplies the zeros after them.
  const std::string_view file_name = ContentFileName(data);
  std::memcpy(wide.data.file_name, file_name.data(), file_name.size());
  // Neither value comes from the guest's record: a widened record has owner 0 and stands for the
  // running title.
  wide.xuid = 0;
  wide.title_id = ContentManager::kRunningTitle;
  return wide;
}

// Copies a guest record into `out`, widening it when it is the short form. `size` must be the size
// of one of the two record types: any value other than the long size is handled as the short
// record, whose full length is then copied. On false `out` is left unwritten.
bool ReadGuestContentRecord(uint32_t guest_address, uint32_t size, XCONTENT_AGGREGATE_DATA* out) {
  system::KernelState* kernel_state = CallingKernelState();
  if (!runtime::IsGuestRangeReadable(kernel_state->memory(), guest_address, size))
    return false;
  const uint8_t* host = kernel_state->memory()->GuestToHost(guest_address);
  if (size == sizeof(XCONTENT_AGGREGATE_DATA)) {
    std::memcpy(out, host, sizeof(*out));
  } else {
    // The short record is copied to the host before any field is looked at, so widening works on a
    // fixed snapshot and not on memory the guest may be changing.
    XCONTENT_DATA data;
    std::memcpy(&data, host, sizeof(data));
    *out = WidenContentData(data);
  }
  return true;
}

namespace {

// The user the content exports act for.
uint64_t CurrentXuid(system::KernelState* kernel_state) {
  // Asked again at each call instead of being kept. The enumerator below allows for an answer of
  // 0.
  return kernel_state->user_profile()->xuid();
}

// A guest root name or path: "<null>" for a null pointer in log lines, the empty name as a value.
struct GuestName {
  bool null = true;
  std::string text;
  // The view points into `text` or at a literal and copies nothing, so it is valid only while this
  // object lives unchanged.
  std::string_view ForLog() const { return null ? std::string_view("<null>") : text; }
};

// A null pointer leaves the defaults, while a pointer to an empty string clears `null`. The two
// therefore look different in the log ('<null>' against ''), although both give the store an empty
// root name.
GuestName ReadGuestName(ppc_str_t name) {
  GuestName out;
  if (!name)
    return out;
  out.null = false;
  runtime::ReadGuestNarrowText(CallingKernelState()->memory()->virtual_membase(),
                               name.guest_address(), &out.text);
  return out;
}

// A package creation with copies of everything it needs, so that it can run now or later on
// "Kernel Dispatch" after the guest has reused its record and root buffer.
struct CreateRequest {
  // Taken on the guest's thread when the request is built, so that a deferred run need not ask for
  // the calling thread's kernel state. It is not owned and must outlive the request.
  system::KernelState* kernel_state = nullptr;
  uint64_t xuid = 0;
  std::string export_name;
  GuestName root_name;
  uint32_t flags = 0;
  XCONTENT_AGGREGATE_DATA record;
  uint32_t disposition_address = 0;  // 0: no out-value

  // Called once for an immediate request and twice for a deferred one: 0 when it is queued, the
  // real value when it has run. The address is checked at each store, since the guest's memory may
  // have changed in between. An address that is not writable is skipped and does not alter the
  // result.
  void StoreDisposition(uint32_t disposition) const {
    if (!disposition_address)
      return;
    memory::Memory* memory = kernel_state->memory();
    if (!runtime::IsGuestRangeWritable(memory, disposition_address, 4))
      return;
    // Guest memory is big-endian, so a disposition of 2 is stored as the bytes 00 00 00 02.
    StoreBE32(memory->GuestToHost(disposition_address), disposition);
  }

  // The create operation: the result, with the disposition through `out_disposition`.
  X_RESULT Run(uint32_t* out_disposition) const {
    // Everything below works from the members alone, which is why the same code serves the
    // immediate and the deferred case.
    ContentManager* store = kernel_state->content_manager();
    const std::string& root = root_name.text;
    // Stays 0 when neither `open` nor `create` is reached. CREATE_NEW on an existing package, for
    // example, gives result 183 with disposition 0.
    uint32_t disposition = 0;
    X_RESULT result = kErrorInvalidParameter;
    // The disposition is set before the store is called, so it reads 2 even if the open then
    // fails. `create` does the same with 1, including when its header write fails.
    auto open = [&] {
      disposition = 2;
      return store->OpenContent(root, xuid, record);
    };
    auto create = [&] {
      disposition = 1;
      // A failed creation returns its own code at once, and no header is attempted.
      const X_RESULT created = store->CreateContent(root, xuid, record);
      if (created != 0)
        return created;
      const X_RESULT written = store->WriteContentHeader(xuid, record);
      if (written != 0) {
        // A package without its header would list under its folder name alone, its display name
        // lost: the creation is undone and fails with the write's code.
        QOV_LOG_WARN(kLogKrnl, "XamContentCreate: content header could not be written ({:08X})",
                     written);
        // Closed first and deleted second, the order `close_and_delete` keeps too. The results of
        // both calls are dropped so that the caller gets the reason the header write failed.
        store->CloseContent(root);
        store->DeleteContent(xuid, record);
        return written;
      }
      return created;
    };
    // Existence is tested at the moment of the call. After `close_and_delete` the test normally
    // leads to `create`; if the package is still there, it is opened and the disposition is 2.
    auto open_always = [&] { return store->ContentExists(xuid, record) ? open() : create(); };
    // The close goes by root name and the delete by user and record. The existence test lets
    // CREATE_ALWAYS use this for a package that was never there.
    auto close_and_delete = [&] {
      store->CloseContent(root);
      if (store->ContentExists(xuid, record))
        store->DeleteContent(xuid, record);
    };
    // Only the low four bits choose the operation: flags of 0x104 give 4, OPEN_ALWAYS. The higher
    // bits appear in the log line and have no other effect here.
    switch (flags & 0xF) {
      case 1:  // CREATE_NEW
        result = store->ContentExists(xuid, record) ? kErrorAlreadyExists : create();
        break;
      case 2:  // CREATE_ALWAYS
        close_and_delete();
        result = open_always();
        break;
      case 3:  // OPEN_EXISTING
        result = store->ContentExists(xuid, record) ? open() : kErrorPathNotFound;
        break;
      case 4:  // OPEN_ALWAYS
        result = open_always();
        break;
      case 5:  // TRUNCATE_EXISTING
        // Tested before anything is closed or deleted, so a missing package answers 3 and leaves
        // the root as it was. This is the one difference from CREATE_ALWAYS.
        if (!store->ContentExists(xuid, record)) {
          result = kErrorPathNotFound;
        } else {
          close_and_delete();
          result = open_always();
        }
        break;
      // Any other value, such as 0 or 6, keeps result 87 and disposition 0, and still passes
      // through the store and the log line below.
      default:
        break;
    }
    // Stored whatever the result, so a failed call also overwrites the guest's out-value.
    StoreDisposition(disposition);
    QOV_LOG_INFO(kLogKrnl,
                 "{}: root='{}' content_type={:#x} file_name='{}' flags={:#x} disposition={} "
                 "result={:#x}",
                 export_name, root_name.ForLog(), uint32_t(record.data.content_type),
                 ContentFileName(record.data), flags, disposition, result);
    *out_disposition = disposition;
    return result;
  }
};

}  // namespace

// The common body of the three create exports, which differ in their logged name and record size.
// It copies the guest's arguments into a request, then runs it on the calling thread or hands it
// over for later completion, depending on whether there is an overlapped record.
uint32_t qovXamContentCreate(const char* export_name, ppc_str_t root_name, ppc_ptr_t content_data,
                             uint32_t record_size, uint32_t flags, ppc_pu32_t disposition_out,
                             ppc_ptr_t overlapped) {
  system::KernelState* kernel_state = CallingKernelState();
  // Shared ownership lets the deferred callback hold the request after this function has returned.
  auto request = std::make_shared<CreateRequest>();
  request->kernel_state = kernel_state;
  request->export_name = export_name;
  request->root_name = ReadGuestName(root_name);
  request->flags = flags;
  // ReadGuestContentRecord relies on getting one of these two sizes, so the test must come first
  // in the condition below.
  const bool known_size =
      record_size == sizeof(XCONTENT_DATA) || record_size == sizeof(XCONTENT_AGGREGATE_DATA);
  if (!known_size ||
      !ReadGuestContentRecord(content_data.guest_address(), record_size, &request->record)) {
    // This failure is answered directly with 87 even when an overlapped record was passed: nothing
    // is queued, that record is not completed and the disposition is not written.
    QOV_LOG_INFO(kLogKrnl,
                 "{}: root='{}' content_type=<unavailable> file_name=<unavailable> flags={:#x} "
                 "disposition=unknown result={:#x}",
                 export_name, request->root_name.ForLog(), flags, kErrorInvalidParameter);
    return kErrorInvalidParameter;
  }
  // Protected content belongs to owner 0 instead of the current user. The enumerator lists owner 0
  // as well, so such packages still show up.
  request->xuid =
      uint32_t(request->record.data.content_type) == ContentManager::kProtectedContentType
          ? 0
          : CurrentXuid(kernel_state);
  request->disposition_address = disposition_out.guest_address();

  // Without an overlapped record the work is done before the export returns. The local disposition
  // is dropped, because Run has already stored it for the guest.
  if (!overlapped) {
    uint32_t disposition = 0;
    return request->Run(&disposition);
  }
  // Must come before the request is queued. Stored afterwards, this 0 could replace the
  // disposition of an operation that had already finished.
  request->StoreDisposition(0);
  // The callback reports the outcome in three parts. A new package gives result 0, extended error
  // 0 and length 1; CREATE_NEW on an existing one gives result 183, extended error 0x800700B7 and
  // length 0.
  kernel_state->CompleteOverlappedDeferredEx(
      [request](uint32_t* extended_error, uint32_t* length) {
        uint32_t disposition = 0;
        const X_RESULT result = request->Run(&disposition);
        *extended_error = HresultFromWin32(result);
        *length = disposition;
        return result;
      },
      overlapped.guest_address());
  return kErrorIoPending;
}

// The unnamed first and sixth arguments are not used, but they must stay in the signature to keep
// the others in their positions. The record is the short form, so the package is looked up for the
// running title.
uint32_t XamContentCreate_entry(ppc_u32_t, ppc_str_t root_name, ppc_ptr_t content_data,
                                ppc_u32_t flags, ppc_pu32_t disposition_out, ppc_u32_t,
                                ppc_ptr_t overlapped) {
  return qovXamContentCreate("XamContentCreate", root_name, content_data, sizeof(XCONTENT_DATA),
                             flags, disposition_out, overlapped);
}
QOV_EXPORT(XamContentCreate);

// Behaves as XamContentCreate does. The two extra unused arguments move the overlapped record from
// seventh to ninth place.
uint32_t XamContentCreateEx_entry(ppc_u32_t, ppc_str_t root_name, ppc_ptr_t content_data,
                                  ppc_u32_t flags, ppc_pu32_t disposition_out, ppc_u32_t, ppc_u32_t,
                                  ppc_u32_t, ppc_ptr_t overlapped) {
  return qovXamContentCreate("XamContentCreateEx", root_name, content_data, sizeof(XCONTENT_DATA),
                             flags, disposition_out, overlapped);
}
QOV_EXPORT(XamContentCreateEx);

// Has no leading unused argument and takes the long record, so owner and title in the record are
// the guest's own values and not those WidenContentData fills in.
uint32_t XamContentCreateInternal_entry(ppc_str_t root_name, ppc_ptr_t content_data,
                                        ppc_u32_t flags, ppc_pu32_t disposition_out, ppc_u32_t,
                                        ppc_u32_t, ppc_u32_t, ppc_ptr_t overlapped) {
  return qovXamContentCreate("XamContentCreateInternal", root_name, content_data,
                             sizeof(XCONTENT_AGGREGATE_DATA), flags, disposition_out, overlapped);
}
QOV_EXPORT(XamContentCreateInternal);

// Opens nothing: both names are read for the log only, and the answer is fixed at 2, the Win32
// code for a file not found.
uint32_t XamContentOpenFile_entry(ppc_u32_t, ppc_str_t root_name, ppc_str_t path, ppc_u32_t flags) {
  QOV_LOG_INFO(kLogKrnl, "XamContentOpenFile: root='{}' path='{}' flags={:#x} result={:#x}",
               ReadGuestName(root_name).ForLog(), ReadGuestName(path).ForLog(), uint32_t(flags),
               X_RESULT{2});
  return 2;
}
QOV_EXPORT(XamContentOpenFile);

// There is nothing to write out here, so the call succeeds for any root name. The guest gets 0, or
// 997 with the overlapped record completed with 0.
uint32_t XamContentFlush_entry(ppc_str_t root_name, ppc_ptr_t overlapped) {
  QOV_LOG_INFO(kLogKrnl, "XamContentFlush: root='{}' result={:#x}",
               ReadGuestName(root_name).ForLog(), X_RESULT{0});
  return AnswerImmediate(overlapped, X_ERROR_SUCCESS);
}
QOV_EXPORT(XamContentFlush);

// The root name alone identifies the package. A null pointer reaches the store as the empty name,
// and the store's answer goes back unchanged.
uint32_t XamContentClose_entry(ppc_str_t root_name, ppc_ptr_t overlapped) {
  const GuestName root = ReadGuestName(root_name);
  const X_RESULT result = CallingKernelState()->content_manager()->CloseContent(root.text);
  QOV_LOG_INFO(kLogKrnl, "XamContentClose: root='{}' result={:#x}", root.text, result);
  return AnswerImmediate(overlapped, result);
}
QOV_EXPORT(XamContentClose);

// An unreadable record answers 87 and a package the current user does not have answers 3; both
// leave the out-values untouched.
uint32_t XamContentGetCreator_entry(ppc_u32_t, ppc_ptr_t content_data, ppc_pu32_t is_creator_out,
                                    ppc_pu64_t creator_xuid_out, ppc_ptr_t overlapped) {
  system::KernelState* kernel_state = CallingKernelState();
  XCONTENT_AGGREGATE_DATA record;
  X_RESULT result = kErrorInvalidParameter;
  if (ReadGuestContentRecord(content_data.guest_address(), sizeof(XCONTENT_DATA), &record)) {
    const uint64_t xuid = CurrentXuid(kernel_state);
    if (!kernel_state->content_manager()->ContentExists(xuid, record)) {
      result = kErrorPathNotFound;
    } else {
      // Content type 1 is reported as created by the current user. Every other type gives 0 for
      // both the flag and the creator.
      const bool creator = uint32_t(record.data.content_type) == 1;
      // The out-values are written only where they are writable guest memory.
      if (runtime::IsGuestRangeWritable(is_creator_out.guest_address(), 4))
        *is_creator_out = creator ? 1 : 0;
      // Checked apart from the flag and for 8 bytes, as the identifier is 64 bits wide. If one
      // out-value cannot be written, the other still is, and the call still succeeds.
      if (runtime::IsGuestRangeWritable(creator_xuid_out.guest_address(), 8))
        *creator_xuid_out = creator ? xuid : 0;
      result = X_ERROR_SUCCESS;
    }
  }
  QOV_LOG_INFO(kLogKrnl, "XamContentGetCreator: result={:#x}", result);
  return AnswerImmediate(overlapped, result);
}
QOV_EXPORT(XamContentGetCreator);

// `buffer_size` goes both ways: it brings in the buffer's capacity and takes back the thumbnail's
// size, so it must be writable. A null buffer asks for the size alone. With a 5000-byte thumbnail
// and a capacity of 4096, the guest reads back 5000, nothing is copied and the result is 122.
uint32_t XamContentGetThumbnail_entry(ppc_u32_t, ppc_ptr_t content_data, ppc_ptr_t buffer,
                                      ppc_pu32_t buffer_size, ppc_ptr_t overlapped) {
  system::KernelState* kernel_state = CallingKernelState();
  XCONTENT_AGGREGATE_DATA record;
  if (!runtime::IsGuestRangeWritable(buffer_size.guest_address(), 4) ||
      !ReadGuestContentRecord(content_data.guest_address(), sizeof(XCONTENT_DATA), &record))
    return AnswerImmediate(overlapped, kErrorInvalidParameter);
  // Read before the store is asked, because the same guest word is overwritten with the actual
  // size below.
  const uint32_t capacity = *buffer_size;
  std::vector<uint8_t> bytes;
  X_RESULT result = kernel_state->content_manager()->GetContentThumbnail(CurrentXuid(kernel_state),
                                                                         record, &bytes);
  *buffer_size = static_cast<uint32_t>(bytes.size());
  // With a null buffer, or with no bytes to copy, the store's own result stands.
  if (buffer) {
    if (bytes.size() > capacity) {
      result = kErrorInsufficientBuffer;
    } else if (!bytes.empty()) {
      // Copy only into memory the guest may write.
      if (runtime::IsGuestRangeWritable(buffer.guest_address(), bytes.size()))
        std::memcpy(buffer.get(), bytes.data(), bytes.size());
      else
        result = kErrorInvalidParameter;
    }
  }
  return AnswerImmediate(overlapped, result);
}
QOV_EXPORT(XamContentGetThumbnail);

// A count of 0 is accepted: the image address is then neither checked nor read, and the store
// receives an empty image.
uint32_t XamContentSetThumbnail_entry(ppc_u32_t, ppc_ptr_t content_data, ppc_ptr_t bytes,
                                      ppc_u32_t byte_count, ppc_ptr_t overlapped) {
  system::KernelState* kernel_state = CallingKernelState();
  XCONTENT_AGGREGATE_DATA record;
  const uint32_t count = byte_count;
  // The image bytes come from guest memory: only a readable range is copied.
  if (!ReadGuestContentRecord(content_data.guest_address(), sizeof(XCONTENT_DATA), &record) ||
      (count != 0 &&
       !runtime::IsGuestRangeReadable(kernel_state->memory(), bytes.guest_address(), count)))
    return AnswerImmediate(overlapped, kErrorInvalidParameter);
  // Sized only after the range check, so a count larger than the readable memory is turned away
  // before it can cause an allocation.
  std::vector<uint8_t> copy(count);
  if (count)
    std::memcpy(copy.data(), bytes.get(), count);
  const X_RESULT result =
      kernel_state->content_manager()->SetContentThumbnail(CurrentXuid(kernel_state), record, copy);
  return AnswerImmediate(overlapped, result);
}
QOV_EXPORT(XamContentSetThumbnail);

namespace {

// Shared by both delete exports; `record_size` must be the size of one of the two record types. An
// unreadable record is reported through AnswerImmediate, so with an overlapped record the guest
// sees 997 and finds the 87 there, unlike in the create exports.
uint32_t DeleteContent(uint32_t record_address, uint32_t record_size, ppc_ptr_t overlapped) {
  system::KernelState* kernel_state = CallingKernelState();
  XCONTENT_AGGREGATE_DATA record;
  X_RESULT result = kErrorInvalidParameter;
  if (ReadGuestContentRecord(record_address, record_size, &record))
    result = kernel_state->content_manager()->DeleteContent(CurrentXuid(kernel_state), record);
  return AnswerImmediate(overlapped, result);
}

}  // namespace

// Takes the short record, which means a package of the running title. The unnamed first argument
// is not used.
uint32_t XamContentDelete_entry(ppc_u32_t, ppc_ptr_t content_data, ppc_ptr_t overlapped) {
  return DeleteContent(content_data.guest_address(), sizeof(XCONTENT_DATA), overlapped);
}
QOV_EXPORT(XamContentDelete);

// Takes the long record, so the title is the one the guest put in it.
uint32_t XamContentDeleteInternal_entry(ppc_ptr_t content_data, ppc_ptr_t overlapped) {
  return DeleteContent(content_data.guest_address(), sizeof(XCONTENT_AGGREGATE_DATA), overlapped);
}
QOV_EXPORT(XamContentDeleteInternal);

// Builds the whole list during this call: the matching packages are copied into a static
// enumerator, and the guest receives its handle. Packages created later do not appear in it.
uint32_t XamContentCreateEnumerator_entry(ppc_u32_t, ppc_u32_t device_id, ppc_u32_t content_type,
                                          ppc_u32_t, ppc_u32_t items_per_enumerate,
                                          ppc_pu32_t buffer_size_out, ppc_pu32_t handle_out) {
  const uint32_t device = device_id;
  // Device 0 passes without a lookup, while any other number must be a known device. The handle
  // output is required and the buffer size output is optional.
  if ((device != 0 && !GetContentDeviceInfo(device)) || !OutputUsable(handle_out) ||
      !OptionalOutputUsable(buffer_size_out)) {
    StoreGuestOut(buffer_size_out, 0u);
    return kHresultInvalidArg;
  }
  // The size of one batch, not of the whole list. The product is formed in 64 bits and its low 32
  // bits are stored.
  StoreGuestOut(buffer_size_out,
                static_cast<uint32_t>(uint64_t{items_per_enumerate} * sizeof(XCONTENT_DATA)));

  system::KernelState* kernel_state = CallingKernelState();
  // The local reference keeps the enumerator alive while it is filled and is released on every
  // return path, including the early one below.
  system::object_ref<system::XStaticEnumerator<XCONTENT_DATA>> enumerator(
      new system::XStaticEnumerator<XCONTENT_DATA>(kernel_state, items_per_enumerate));
  const X_STATUS status = enumerator->Initialize(0xFF, 0xFE, 0x20005, 0x20007, 0);
  // The top two bits of a status give its severity, so this lets through only success codes: 0
  // goes on, while 0x40000000 and above, such as 0xC0000017, is returned to the guest.
  if (status > 0x3FFFFFFF)
    return status;

  // Any other known device gets an empty enumerator, and the call still succeeds.
  if (device == 0 || device == 1) {
    ContentManager* store = kernel_state->content_manager();
    const uint64_t xuid = CurrentXuid(kernel_state);
    std::vector<XCONTENT_AGGREGATE_DATA> records;
    // Two passes into one list: first the current user's packages, then those of owner 0, where
    // protected content is created. The second is skipped when the current user is already 0, as
    // it would list the same packages twice.
    store->ListContent(&records, 1, xuid, content_type, ContentManager::kRunningTitle);
    if (xuid != 0)
      store->ListContent(&records, 1, 0, content_type, ContentManager::kRunningTitle);
    // The guest enumerates short records, so the owner and title of each package are left out.
    for (const XCONTENT_AGGREGATE_DATA& record : records)
      *enumerator->AppendItem() = record.data;
  }
  // Counts all the packages added, which may be more than one batch holds.
  QOV_LOG_DEBUG(kLogKrnl, "XamContentCreateEnumerator: added {} items to enumerator",
                enumerator->item_count());
  *handle_out = enumerator->handle();
  return X_ERROR_SUCCESS;
}
QOV_EXPORT(XamContentCreateEnumerator);

// Looks nothing up and leaves guest memory alone: it logs the call and answers 1168.
uint32_t XamContentResolve_entry(ppc_u32_t user_index, ppc_u32_t, ppc_u32_t,
                                 ppc_u32_t buffer_size) {
  QOV_LOG_INFO(kLogKrnl, "XamContentResolve: user_index={} buffer_size={} result={:#x}",
               uint32_t(user_index), uint32_t(buffer_size), kErrorNotFound);
  QOV_LOG_WARN(kLogKrnl, "XamContentResolve unimplemented!");
  return kErrorNotFound;
}
QOV_EXPORT(XamContentResolve);

// Each name in this block also has an entry in the export unit below, and the two lists must be
// kept in step.
QOV_ANNOUNCING_STUB(XamContentClosePackageFile);
QOV_ANNOUNCING_STUB(XamContentCopyInternal);
QOV_ANNOUNCING_STUB(XamContentCreateAndMountPackage);
QOV_ANNOUNCING_STUB(XamContentCreateEnumeratorInternal);
QOV_ANNOUNCING_STUB(XamContentDismountAndClosePackage);
QOV_ANNOUNCING_STUB(XamContentDuplicateFileHandle);
QOV_ANNOUNCING_STUB(XamContentExistsOnDeviceInternal);
QOV_ANNOUNCING_STUB(XamContentFlushPackage);
QOV_ANNOUNCING_STUB(XamContentGetAttributes);
QOV_ANNOUNCING_STUB(XamContentGetAttributesInternal);
QOV_ANNOUNCING_STUB(XamContentGetHeaderInternal);
QOV_ANNOUNCING_STUB(XamContentGetLocalizedString);
QOV_ANNOUNCING_STUB(XamContentGetMetaDataInternal);
QOV_ANNOUNCING_STUB(XamContentGetMountedPackageByRootName);
QOV_ANNOUNCING_STUB(XamContentGetOnlineCreator);
QOV_ANNOUNCING_STUB(XamContentInstall);
QOV_ANNOUNCING_STUB(XamContentInstallInternal);
QOV_ANNOUNCING_STUB(XamContentIsGameInstalledToHDD);
QOV_ANNOUNCING_STUB(XamContentLaunchImage);
QOV_ANNOUNCING_STUB(XamContentLaunchImageFromFileInternal);
QOV_ANNOUNCING_STUB(XamContentLaunchImageInternal);
QOV_ANNOUNCING_STUB(XamContentLaunchImageInternalEx);
QOV_ANNOUNCING_STUB(XamContentLockUnlockPackageHeaders);
QOV_ANNOUNCING_STUB(XamContentMountInstalledGame);
QOV_ANNOUNCING_STUB(XamContentMountPackage);
QOV_ANNOUNCING_STUB(XamContentMoveInternal);
QOV_ANNOUNCING_STUB(XamContentOpenFileInternal);
QOV_ANNOUNCING_STUB(XamContentOpenPackageFile);
QOV_ANNOUNCING_STUB(XamContentRegisterChangeCallback);
QOV_ANNOUNCING_STUB(XamContentResolveInternal);
QOV_ANNOUNCING_STUB(XamContentSetAttributes);
QOV_ANNOUNCING_STUB(XamContentSetMediaMetaDataInternal);
QOV_ANNOUNCING_STUB(XamContentSetThumbnailInternal);
QOV_ANNOUNCING_STUB(XamContentWritePackageHeader);

// Registers the implemented exports and the announcing stubs together under "xam.xex". A new
// export needs its definition above and an entry here.
QOV_EXPORT_UNIT(
    xam_content, "xam.xex", QOV_IMPORT(XamContentResolve), QOV_IMPORT(XamContentCreateEnumerator),
    QOV_IMPORT(XamContentCreateEx), QOV_IMPORT(XamContentCreate),
    QOV_IMPORT(XamContentCreateInternal), QOV_IMPORT(XamContentOpenFile),
    QOV_IMPORT(XamContentFlush), QOV_IMPORT(XamContentClose), QOV_IMPORT(XamContentGetCreator),
    QOV_IMPORT(XamContentGetThumbnail), QOV_IMPORT(XamContentSetThumbnail),
    QOV_IMPORT(XamContentDelete), QOV_IMPORT(XamContentDeleteInternal),
    QOV_IMPORT(XamContentClosePackageFile), QOV_IMPORT(XamContentCopyInternal),
    QOV_IMPORT(XamContentCreateAndMountPackage), QOV_IMPORT(XamContentCreateEnumeratorInternal),
    QOV_IMPORT(XamContentDismountAndClosePackage), QOV_IMPORT(XamContentDuplicateFileHandle),
    QOV_IMPORT(XamContentExistsOnDeviceInternal), QOV_IMPORT(XamContentFlushPackage),
    QOV_IMPORT(XamContentGetAttributes), QOV_IMPORT(XamContentGetAttributesInternal),
    QOV_IMPORT(XamContentGetHeaderInternal), QOV_IMPORT(XamContentGetLocalizedString),
    QOV_IMPORT(XamContentGetMetaDataInternal), QOV_IMPORT(XamContentGetMountedPackageByRootName),
    QOV_IMPORT(XamContentGetOnlineCreator), QOV_IMPORT(XamContentInstall),
    QOV_IMPORT(XamContentInstallInternal), QOV_IMPORT(XamContentIsGameInstalledToHDD),
    QOV_IMPORT(XamContentLaunchImage), QOV_IMPORT(XamContentLaunchImageFromFileInternal),
    QOV_IMPORT(XamContentLaunchImageInternal), QOV_IMPORT(XamContentLaunchImageInternalEx),
    QOV_IMPORT(XamContentLockUnlockPackageHeaders), QOV_IMPORT(XamContentMountInstalledGame),
    QOV_IMPORT(XamContentMountPackage), QOV_IMPORT(XamContentMoveInternal),
    QOV_IMPORT(XamContentOpenFileInternal), QOV_IMPORT(XamContentOpenPackageFile),
    QOV_IMPORT(XamContentRegisterChangeCallback), QOV_IMPORT(XamContentResolveInternal),
    QOV_IMPORT(XamContentSetAttributes), QOV_IMPORT(XamContentSetMediaMetaDataInternal),
    QOV_IMPORT(XamContentSetThumbnailInternal), QOV_IMPORT(XamContentWritePackageHeader));

}  // namespace qov::kernel::xam
