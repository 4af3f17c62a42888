// Deflate of one entry's data on worker threads, joined into one raw stream.
//
// The data is cut into chunks. Each chunk is compressed by its own deflate
// stream, primed with the last 32 KiB of the chunk before it as dictionary,
// so matches still reach back across the cut. Every chunk but the last ends
// with a sync flush (an empty stored block that byte-aligns the output and
// leaves the final-block bit clear); the last ends with Z_FINISH. The
// outputs, written in chunk order, form one valid deflate stream, and the
// chunks' CRC-32s are combined in the same order. At most `max_in_flight`
// chunks exist at once, so memory is bounded by that many chunks (input and
// output), whatever the entry size.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/base/error.h"
#include "support/zip/worker_pool.h"

namespace support::zip {

inline constexpr size_t kDeflateWindowBytes = 32 * 1024;

class ParallelDeflater {
 public:
  // Receives compressed bytes in stream order, on the thread that calls Write and Finish.
  using Emit = std::function<Status(std::string_view)>;
  // Returns the pool to run chunks on, or nullptr to compress on the calling
  // thread; asked only once a second chunk shows that the data is not small.
  using PoolSource = std::function<WorkerPool*()>;

  ParallelDeflater(int level, size_t chunk_bytes, PoolSource pool, Emit emit);
  ~ParallelDeflater();

  // Write takes `data` into the stream. A failure of Emit or of zlib is
  // returned, and returned again by every later call.
  Status Write(std::string_view data);
  // Finish compresses what is left, ends the stream and emits everything.
  Status Finish();

  std::uint32_t crc32() const { return crc_; }
  std::uint64_t uncompressed_bytes() const { return uncompressed_; }
  std::uint64_t compressed_bytes() const { return compressed_; }

  struct Chunk;  // one unit of work; defined in the implementation
  struct OwnDeflater;

 private:
  Status Submit(bool last);
  Status EmitOldest();

  int level_;
  size_t chunk_bytes_;
  PoolSource pool_source_;
  WorkerPool* pool_ = nullptr;
  size_t max_in_flight_ = 1;
  Emit emit_;
  std::string pending_;
  std::string dictionary_;
  std::deque<std::shared_ptr<Chunk>> in_flight_;
  bool submitted_any_ = false;
  std::uint32_t crc_ = 0;
  std::uint64_t uncompressed_ = 0;
  std::uint64_t compressed_ = 0;
  std::optional<Error> failure_;
  std::unique_ptr<OwnDeflater> own_deflater_;
};

// Frees the calling pool worker's deflate state; each worker calls it as it
// ends.
void ReleaseWorkerDeflater();

}  // namespace support::zip
