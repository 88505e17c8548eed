#pragma once

// Short-lived, CPU-written regions of GPU-visible buffers for one submission at a time
// (constants, vertices and indices, texture and EDRAM upload data), independent of the graphics
// API. Memory comes in fixed-size pages. The current page is filled front to back by successive
// requests; a page that cannot take the next request is retired with the index of the last
// submission that used it, and becomes writable again once that submission has completed
// (Reclaim). A back end supplies the pages (CreatePageImplementation) and flushes written ranges
// of non-coherent memory (FlushPageWrites).
//
// Use per submission: Reclaim(completed index) before the first request; any number of requests
// tagged with the index of the submission being recorded; write through what they return;
// FlushWrites before the submission goes to the queue. Destroy the pool or ClearCache only after
// the GPU has finished every submission that used it.
//
// No lock: a pool belongs to one owner and is used on that owner's recording thread. Requests are
// a few additions; nothing is allocated unless a new page is needed.

#include <cstdint>

namespace qov::ui {

class GraphicsUploadBufferPool {
 public:
  // The page size most owners ask for.
  static constexpr uint64_t kDefaultPageSize = uint64_t(2) << 20;

  GraphicsUploadBufferPool(const GraphicsUploadBufferPool&) = delete;
  GraphicsUploadBufferPool& operator=(const GraphicsUploadBufferPool&) = delete;
  // ClearCache; derived classes destroy their pages through Page's virtual destructor.
  virtual ~GraphicsUploadBufferPool();

  // Returns every retired page whose last submission is not above `completed_submission` to the
  // writable list. The index must be one the GPU has really reached.
  void Reclaim(uint64_t completed_submission);
  // Flushes what was written into the current page since the last flush.
  void FlushWrites();
  // Destroys every page (without waiting for the GPU).
  void ClearCache();
  // For an owner whose submission indices restart (a new presenter): every page becomes writable
  // with last submission 0, the retired ones after the writable ones; the current page and its
  // used size stay.
  void RestartSubmissionNumbering();

  uint64_t page_size() const { return page_size_; }

 protected:
  // A page of the pool, owned by it and in exactly one of its lists.
  struct Page {
    virtual ~Page();
    // The submission that most recently received a region of this page.
    uint64_t last_submission = 0;
    Page* next = nullptr;
  };

  explicit GraphicsUploadBufferPool(uint64_t page_size) : page_size_(page_size) {}

  // A region of `size` bytes at `alignment` (a power of two; 0 counts as 1) for `submission`:
  // the page, with the region's offset in it in `offset_out`. Null when the aligned size exceeds
  // the page size (there is no oversize page) or no new page could be made; a full current page
  // may have been retired by then.
  Page* Request(uint64_t submission, uint64_t size, uint64_t alignment, uint64_t& offset_out);
  // For uploads larger than a page, served in pieces: like Request, but takes what is left in
  // the current page (rounded down to the alignment, at most the size rounded up to it) when at
  // least one alignment unit fits, else starts a fresh page. The amount obtained goes to
  // `size_out`; the caller repeats with the rest.
  Page* RequestPartial(uint64_t submission, uint64_t size, uint64_t alignment, uint64_t& offset_out,
                       uint64_t& size_out);

  // A new page of page_size() bytes, or null (the back end logs why). May grow page_size_ once,
  // on the first page, when the back end's allocation granularity makes more room free.
  virtual Page* CreatePageImplementation() = 0;
  // Makes `size` bytes from `offset` of `page` visible to the GPU; nothing by default.
  virtual void FlushPageWrites(Page* page, uint64_t offset, uint64_t size);

  uint64_t page_size_;

 private:
  // Flushes the unflushed part of the current page.
  void FlushCurrentPage();

  Page* writable_first_ = nullptr;  // the current page, then free pages
  Page* writable_last_ = nullptr;
  Page* submitted_first_ = nullptr;  // in retirement order
  Page* submitted_last_ = nullptr;
  uint64_t current_page_used_ = 0;
  uint64_t current_page_flushed_ = 0;
};

}  // namespace qov::ui
