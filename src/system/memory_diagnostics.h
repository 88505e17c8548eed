#pragma once

// Memory settings and the record of failed guest allocations.
//
// Settings (category "Memory"): protect_zero, protect_on_release, log_heap_summary_seconds,
// debug_fail_alloc_at (decimal, or hexadecimal with a 0x prefix), debug_fail_alloc_nth,
// scribble_heap.

#include <cstdint>
#include <string_view>

#include "core/cvar.h"

QOV_DECLARE_BOOL(protect_zero);
QOV_DECLARE_BOOL(protect_on_release);
QOV_DECLARE_UINT32(log_heap_summary_seconds);
QOV_DECLARE_UINT32(debug_fail_alloc_at);
QOV_DECLARE_UINT32(debug_fail_alloc_nth);
QOV_DECLARE_BOOL(scribble_heap);

namespace qov::memory {

class BaseHeap;

// Records one failed guest allocation: a once-a-second summary of the failures since the last one,
// the message itself for the first 32 failures of the process, and a detail line with the heap's
// range statistics, at most 6 per heap and then one per 5 s (16 heaps are tracked). May run with
// the heap's lock held. Lines go to the "sys" category.
void NoteAllocFailure(std::string_view message, uint64_t search_ns, BaseHeap* heap,
                      uint32_t range_low, uint32_t range_high, uint64_t requested_size);

// Fault injection: true when this allocation (in a heap based at `heap_base`, searching from
// `range_low`) is to fail because debug_fail_alloc_at selects it and debug_fail_alloc_nth matching
// allocations have already been made. Counts the allocation when it matches.
bool ShouldInjectAllocFailure(uint32_t heap_base, uint32_t range_low);

// Parses the text of debug_fail_alloc_at: decimal digits up to the first other character, or a
// 0x / 0X prefix and hexadecimal digits. Refuses a text without a digit or above 0xFFFFFFFF.
bool ParseGuestAddressText(std::string_view text, uint32_t* out_value);

// Tests only: forgets every failure count, throttle slot and the injection counter.
void ResetAllocFailureStateForTesting();

}  // namespace qov::memory
