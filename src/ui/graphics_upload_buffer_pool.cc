/*
 * Hands out upload regions from fixed-size pages held in two linked lists: the head of the
 * writable list is the page being filled, and pages without enough room wait in the submitted list
 * until Reclaim finds their submission completed. Request does the placement, while RequestPartial
 * only works out an amount that fits and passes it on. The two current-page counters describe the
 * writable head alone, so a change of head must reset them.
 */
#include "ui/graphics_upload_buffer_pool.h"

#include <algorithm>

namespace qov::ui {

namespace {

// Works only for a power-of-two alignment, whose low bits the mask clears: 100 at 64 gives 163 &
// ~63 = 128.
uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Moves the head of one list of pages to the tail of another.
template <typename Page>
void MoveHeadToTail(Page*& from_first, Page*& from_last, Page*& to_first, Page*& to_last) {
  Page* page = from_first;
  from_first = page->next;
  if (!from_first) {
    from_last = nullptr;
  }
  page->next = nullptr;
  if (to_last) {
    to_last->next = page;
  } else {
    to_first = page;
  }
  to_last = page;
}

}  // namespace

GraphicsUploadBufferPool::Page::~Page() = default;

GraphicsUploadBufferPool::~GraphicsUploadBufferPool() {
  ClearCache();
}

void GraphicsUploadBufferPool::FlushPageWrites(Page*, uint64_t, uint64_t) {}

// Needs a writable head. It must run before that page is retired, since later flushes look at the
// new head only.
void GraphicsUploadBufferPool::FlushCurrentPage() {
  if (current_page_flushed_ < current_page_used_) {
    FlushPageWrites(writable_first_, current_page_flushed_,
                    current_page_used_ - current_page_flushed_);
    current_page_flushed_ = current_page_used_;
  }
}

void GraphicsUploadBufferPool::Reclaim(uint64_t completed_submission) {
  // Stopping at the first unfinished page is enough while submission indices never decrease,
  // because pages then retire in index order.
  while (submitted_first_ && submitted_first_->last_submission <= completed_submission) {
    MoveHeadToTail(submitted_first_, submitted_last_, writable_first_, writable_last_);
  }
}

void GraphicsUploadBufferPool::FlushWrites() {
  if (writable_first_) {
    FlushCurrentPage();
  }
}

void GraphicsUploadBufferPool::ClearCache() {
  current_page_used_ = 0;
  current_page_flushed_ = 0;
  for (Page* list : {submitted_first_, writable_first_}) {
    while (list) {
      Page* next = list->next;
      delete list;
      list = next;
    }
  }
  submitted_first_ = submitted_last_ = nullptr;
  writable_first_ = writable_last_ = nullptr;
}

void GraphicsUploadBufferPool::RestartSubmissionNumbering() {
  if (submitted_first_) {
    if (writable_last_) {
      writable_last_->next = submitted_first_;
    } else {
      writable_first_ = submitted_first_;
    }
    writable_last_ = submitted_last_;
    submitted_first_ = submitted_last_ = nullptr;
  }
  // The current page may be retired before another request stamps it; an index from the old
  // numbering would then hold up Reclaim at the front of the submitted list.
  for (Page* page = writable_first_; page; page = page->next) {
    page->last_submission = 0;
  }
}

GraphicsUploadBufferPool::Page* GraphicsUploadBufferPool::Request(uint64_t submission,
                                                                  uint64_t size, uint64_t alignment,
                                                                  uint64_t& offset_out) {
  alignment = std::max(alignment, uint64_t(1));
  const uint64_t aligned_size = AlignUp(size, alignment);
  // Also refuses sizes whose rounding wrapped around.
  if (aligned_size > page_size_ || aligned_size < size) {
    return nullptr;
  }
  uint64_t offset = AlignUp(current_page_used_, alignment);
  // With 256-byte pages, 100 bytes used and alignment 64, the offset is 128, so an aligned size of
  // 128 just fits and 192 moves to another page.
  if (!writable_first_ || offset + aligned_size > page_size_) {
    if (writable_first_) {
      // Retire the full current page behind the other retired ones.
      FlushCurrentPage();
      MoveHeadToTail(writable_first_, writable_last_, submitted_first_, submitted_last_);
    }
    if (!writable_first_) {
      Page* page = CreatePageImplementation();
      if (!page) {
        // The writable list is empty here, so the next page that Reclaim puts at its head must
        // count as unused.
        current_page_used_ = 0;
        current_page_flushed_ = 0;
        return nullptr;
      }
      page->next = nullptr;
      writable_first_ = writable_last_ = page;
    }
    offset = 0;
    current_page_used_ = 0;
    current_page_flushed_ = 0;
  }
  writable_first_->last_submission = submission;
  offset_out = offset;
  current_page_used_ = offset + aligned_size;
  return writable_first_;
}

GraphicsUploadBufferPool::Page* GraphicsUploadBufferPool::RequestPartial(uint64_t submission,
                                                                         uint64_t size,
                                                                         uint64_t alignment,
                                                                         uint64_t& offset_out,
                                                                         uint64_t& size_out) {
  alignment = std::max(alignment, uint64_t(1));
  // At most what an aligned region of one page can hold (checked before rounding, which could
  // wrap around for a huge size).
  const uint64_t page_room = page_size_ & ~(alignment - 1);
  if (!page_room) {
    return nullptr;  // not one aligned unit fits a page
  }
  const uint64_t aligned_size = size >= page_room ? page_room : AlignUp(size, alignment);
  const uint64_t offset = AlignUp(current_page_used_, alignment);
  uint64_t amount = aligned_size;
  // If not even one unit fits, the amount stays whole and Request moves to another page.
  if (writable_first_ && offset + alignment <= page_size_) {
    // With 1024-byte pages, 900 used and alignment 16, the offset is 912, so a 200-byte request
    // (208 aligned) gets the remaining 112.
    amount = std::min((page_size_ - offset) & ~(alignment - 1), aligned_size);
  }
  Page* page = Request(submission, amount, alignment, offset_out);
  if (page) {
    size_out = amount;
  }
  return page;
}

}  // namespace qov::ui
