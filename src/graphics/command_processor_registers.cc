// Register writes and their side effects: the extended registers, the scratch write-back, the
// coherency request, the gamma-ramp ports and the content probe; the bulk writers, MakeCoherent
// and the register and gamma-ramp restores of trace playback.
#include "graphics/command_processor.h"

#include <algorithm>
#include <cstring>

#include "core/logging.h"
#include "graphics/flags.h"
#include "graphics/register_names.h"
#include "graphics/xenos.h"

namespace qov::graphics {

namespace {

using xenos::InPhysicalView;

}  // namespace

// Looks up indices past the register file in the map that WriteRegister fills for them. One that
// was never written reads as 0, and the lookup adds no entry.
uint32_t CommandProcessor::ReadRegisterValue(uint32_t index) const {
  if (index < RegisterFile::kRegisterCount) {
    return register_file_->Get(index);
  }
  auto it = extended_registers_.find(index);
  return it != extended_registers_.end() ? it->second : 0;
}

// Register writes.

void CommandProcessor::WriteRegister(uint32_t index, uint32_t value) {
  // An index past the file is only stored in the map: none of the side effects below run for it.
  // insert_or_assign reports true just for a new key, so repeated writes to one index warn once.
  if (index >= RegisterFile::kRegisterCount) [[unlikely]] {
    if (extended_registers_.insert_or_assign(index, value).second) {
      QOV_LOG_WARN(kLogGpu,
                   "CommandProcessor::WriteRegister index out of bounds: {} (stored as extended "
                   "register)",
                   index);
    }
    return;
  }
  if ((index == reg::RB_COLOR_CLEAR || index == reg::RB_COLOR_CLEAR_LO) && cvars::gpu_content_probe)
      [[unlikely]] {
    const uint32_t which = index == reg::RB_COLOR_CLEAR ? 0 : 1;
    ContentProbe& probe = content_probe_;
    const uint64_t submission = GetSubmissionNumber();
    ++probe.write_count[which];
    probe.last_value[which] = value;
    if (value == 0) {
      ++probe.zero_count;
    }
    // When the log is full, the newest write replaces the last slot. log_count goes on counting
    // past kLogEntries, so it is the number of writes and must be bounded before it is used as an
    // index.
    const uint32_t entry = std::min(probe.log_count[which], ContentProbe::kLogEntries - 1);
    probe.log[which][entry] = {submission, value};
    if (probe.log_count[which] >= ContentProbe::kLogEntries) {
      probe.log_overflow[which] = true;
    }
    ++probe.log_count[which];
  }
  // Stored before the switch, because the cases below work on the register file and the status
  // case replaces the value just stored.
  register_file_->Set(index, value);
  if (!RegisterFile::IsKnownRegister(index)) [[unlikely]] {
    QOV_LOG_DEBUG(kLogGpu, "GPU: Write to unknown register ({:04X} = {:08X})", index, value);
  }

  switch (index) {
    case reg::SCRATCH_REG0:
    case reg::SCRATCH_REG0 + 1:
    case reg::SCRATCH_REG0 + 2:
    case reg::SCRATCH_REG0 + 3:
    case reg::SCRATCH_REG0 + 4:
    case reg::SCRATCH_REG0 + 5:
    case reg::SCRATCH_REG0 + 6:
    case reg::SCRATCH_REG0 + 7:
      WriteScratchRegister(index - reg::SCRATCH_REG0, value);
      break;
    case reg::COHER_STATUS_HOST:
      // Bit 31 marks the request that MakeCoherent looks for, so even a write of 0 raises one.
      register_file_->Set(index, value | 0x80000000u);
      break;
    case reg::DC_LUT_RW_INDEX:
      // A new index starts at the first component again, even if the previous entry was only
      // partly written.
      gamma_ramp_rw_component_ = 0;
      break;
    case reg::DC_LUT_SEQ_COLOR: {
      const uint32_t entry_index = register_file_->Get(reg::DC_LUT_RW_INDEX) & 0xFF;
      const uint32_t component = GammaPortComponent();
      const bool enabled = GammaComponentEnabled(component);
      if (enabled) {
        // Component 0 lands in bits 20-29, 1 in bits 10-19 and 2 in bits 0-9. The port value is 16
        // bits wide and its top ten are kept: 0xFFFF becomes 0x3FF.
        const uint32_t shift = (2 - component) * 10;
        uint32_t& entry = gamma_ramp_256_[entry_index];
        entry = (entry & ~(0x3FFu << shift)) | (((value >> 6) & 0x3FF) << shift);
      }
      // The position moves even when the mask blocks the component, so three writes still make up
      // one entry.
      StepGammaComponent(component, 0xFF);
      if (enabled) {
        OnGammaTableWritten();
      }
      break;
    }
    case reg::DC_LUT_PWL_DATA: {
      const uint32_t row = register_file_->Get(reg::DC_LUT_RW_INDEX) & 0x7F;
      const uint32_t component = GammaPortComponent();
      const bool enabled = GammaComponentEnabled(component);
      if (enabled) {
        // Clears the low six bits of both halves, giving the same layout as FillDefaultGammaRamps:
        // base in the low half, delta in the high half.
        gamma_ramp_pwl_[row][component] = value & 0xFFC0FFC0u;
      }
      StepGammaComponent(component, 0x7F);
      if (enabled) {
        OnGammaPwlWritten();
      }
      break;
    }
    case reg::DC_LUT_30_COLOR: {
      const uint32_t entry_index = register_file_->Get(reg::DC_LUT_RW_INDEX) & 0xFF;
      const uint32_t mask = register_file_->Get(reg::DC_LUT_WRITE_EN_MASK) & 7;
      // Mask bit n opens the ten bits from n * 10, so a mask of 5 gives 0x3FF003FF and leaves the
      // middle channel as it was. A mask of 0 leaves the entry alone, but the index still
      // advances.
      if (mask != 0) {
        uint32_t bits = 0;
        for (uint32_t channel = 0; channel < 3; ++channel) {
          if (mask & (1u << channel)) {
            bits |= 0x3FFu << (channel * 10);
          }
        }
        uint32_t& entry = gamma_ramp_256_[entry_index];
        entry = (entry & ~bits) | (value & bits);
      }
      AdvanceGammaIndex(0xFF);
      if (mask != 0) {
        OnGammaTableWritten();
      }
      break;
    }
    default:
      break;
  }
}

uint32_t CommandProcessor::GammaPortComponent() const {
  // The counter is 0 to 2 whenever the ports and the restore keep it; the bound makes sure that no
  // value of it can index past a table row or shift by more than 2.
  return std::min<uint32_t>(gamma_ramp_rw_component_, 2);
}

bool CommandProcessor::GammaComponentEnabled(uint32_t component) const {
  // The mask runs opposite to the component order: component 0 is enabled by bit 2 and component 2
  // by bit 0.
  return (register_file_->Get(reg::DC_LUT_WRITE_EN_MASK) & (1u << (2 - component))) != 0;
}

void CommandProcessor::StepGammaComponent(uint32_t component, uint32_t wrap_mask) {
  if (component >= 2) {
    AdvanceGammaIndex(wrap_mask);
  } else {
    gamma_ramp_rw_component_ = component + 1;
  }
}

// Only the bits under wrap_mask count up; the higher ones stay. With 0xFF, 0x1FF goes to 0x100.
// The write goes through WriteRegister, whose index case also resets the component and does not
// call back here.
void CommandProcessor::AdvanceGammaIndex(uint32_t wrap_mask) {
  gamma_ramp_rw_component_ = 0;
  const uint32_t index = register_file_->Get(reg::DC_LUT_RW_INDEX);
  WriteRegister(reg::DC_LUT_RW_INDEX, (index & ~wrap_mask) | ((index + 1) & wrap_mask));
}

void CommandProcessor::WriteScratchRegister(uint32_t scratch_index, uint32_t value) {
  if (!(register_file_->Get(reg::SCRATCH_UMSK) & (1u << scratch_index))) {
    return;
  }
  // Each scratch register has its own word after the base: with SCRATCH_ADDR at 0xA0001000,
  // register 2 goes to 0x00001008. The mask bounds only the start of the word, hence the check of
  // all four bytes.
  const uint32_t address =
      (register_file_->Get(reg::SCRATCH_ADDR) + 4 * scratch_index) & 0x1FFFFFFF;
  if (!InPhysicalView(address, 4)) {
    QOV_LOG_WARN(kLogGpu,
                 "Scratch register {} write-back at 0x{:08X} runs past the end of "
                 "physical memory; dropped",
                 scratch_index, address);
    return;
  }
  const uint32_t word = __builtin_bswap32(value);
  std::memcpy(membase_ + address, &word, 4);
}

// Swaps each big-endian word to host order (bytes 00 00 00 05 give 5) and sends it through
// WriteRegister, so side effects happen in index order. The memcpy makes no demand on the
// alignment of base.
void CommandProcessor::WriteRegistersFromMemory(uint32_t start_index, const uint32_t* base,
                                                uint32_t num_registers) {
  for (uint32_t i = 0; i < num_registers; ++i) {
    uint32_t word;
    std::memcpy(&word, base + i, 4);
    WriteRegister(start_index + i, __builtin_bswap32(word));
  }
}

void CommandProcessor::WriteRegistersFromRing(RingBuffer* ring, uint32_t start_index,
                                              uint32_t num_registers) {
  if (num_registers == 0) {
    return;
  }
  const RingBuffer::ReadRange range = ring->BeginRead(num_registers * 4);
  const uint32_t first_count = range.first_length / 4;
  WriteRegistersFromMemory(start_index, reinterpret_cast<const uint32_t*>(range.first),
                           first_count);
  // A read that wraps around the ring comes in two pieces, and the second continues the numbering:
  // if 6 of 10 registers fit before the wrap, it starts at start_index + 6. EndRead must wait
  // until both are consumed.
  if (range.second != nullptr && range.second_length != 0) {
    WriteRegistersFromMemory(start_index + first_count,
                             reinterpret_cast<const uint32_t*>(range.second),
                             range.second_length / 4);
  }
  ring->EndRead(range);
}

void CommandProcessor::MakeCoherent() {
  const uint32_t status = register_file_->Get(reg::COHER_STATUS_HOST);
  if (!(status & 0x80000000u)) {
    return;
  }
  // The action is only a name for the log line; serving the request here means clearing the
  // status.
  const char* action = "N/A";
  if ((status & 0x03000000u) == 0x03000000u) {
    action = "VC | TC";
  } else if (status & 0x02000000u) {
    action = "TC";
  } else if (status & 0x01000000u) {
    action = "VC";
  }
  const uint32_t base = register_file_->Get(reg::COHER_BASE_HOST);
  const uint32_t size = register_file_->Get(reg::COHER_SIZE_HOST);
  QOV_LOG_TRACE(kLogGpu, "Make {:08X} -> {:08X} ({}b) coherent, action = {}", base, base + size,
                size, action);
  // Set directly, since WriteRegister would put bit 31 back and the request would never end.
  register_file_->Set(reg::COHER_STATUS_HOST, 0);
}

void CommandProcessor::RestoreRegisters(uint32_t first_register, const uint32_t* values,
                                        uint32_t count, bool execute_callbacks) {
  constexpr uint32_t kTotal = RegisterFile::kRegisterCount;
  // Compared by subtraction, as first_register + count could wrap around. A range that starts
  // inside is cut short: 5 registers from kTotal - 2 restore 2.
  if (first_register > kTotal || kTotal - first_register < count) {
    QOV_LOG_WARN(kLogGpu,
                 "CommandProcessor::RestoreRegisters out of bounds (0x{:X} registers starting "
                 "with 0x{:X}, while a total of 0x{:X} registers are stored)",
                 count, first_register, kTotal);
    if (first_register > kTotal) {
      return;
    }
    count = kTotal - first_register;
  }
  for (uint32_t i = 0; i < count; ++i) {
    // Without callbacks the values are only stored: a coherency status keeps its bit 31 as given,
    // and no scratch write-back or gamma step happens.
    if (execute_callbacks) {
      WriteRegister(first_register + i, values[i]);
    } else {
      register_file_->Set(first_register + i, values[i]);
    }
  }
}

// A component above 2 is refused before anything is copied, so a failure leaves the ramps as they
// were. The two handlers run once both tables and the counter are in place.
bool CommandProcessor::RestoreGammaRamp(const uint32_t* gamma_table, const uint32_t* gamma_pwl,
                                        uint32_t rw_component) {
  if (rw_component > 2) {
    return false;
  }
  std::memcpy(gamma_ramp_256_, gamma_table, sizeof(gamma_ramp_256_));
  std::memcpy(gamma_ramp_pwl_, gamma_pwl, sizeof(gamma_ramp_pwl_));
  gamma_ramp_rw_component_ = rw_component;
  OnGammaTableWritten();
  OnGammaPwlWritten();
  return true;
}

void CommandProcessor::FillDefaultGammaRamps() {
  for (uint32_t i = 0; i < 256; ++i) {
    // Stretches 0-255 to ten bits, rounding down: 128 gives 513, 255 gives 1023. All three
    // channels get the same value.
    const uint32_t value = i * 1023 / 255;
    gamma_ramp_256_[i] = (value << 20) | (value << 10) | value;
  }
  for (uint32_t i = 0; i < 128; ++i) {
    // Row 64 gives 33025 (0x8101), cut to 0x8100, and with the delta the word 0x02008100. The last
    // row has no next one to rise to, so its delta is 0.
    const uint32_t base = (i * 65535 / 127) & 0xFFC0;
    const uint32_t delta = i == 127 ? 0 : 0x200;
    for (uint32_t component = 0; component < 3; ++component) {
      gamma_ramp_pwl_[i][component] = base | (delta << 16);
    }
  }
}

}  // namespace qov::graphics
