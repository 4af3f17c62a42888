// Chunked deflate with primed dictionaries, run on a WorkerPool.
#include "support/zip/parallel_deflate.h"

#include <zlib.h>

#include <future>

namespace support::zip {

struct ParallelDeflater::Chunk {
  std::string input;
  std::string dictionary;
  bool last = false;
  bool stored = false;  // written as stored blocks
  std::string output;
  std::uint32_t crc = 0;
  std::optional<Error> error;
  std::promise<void> done;
  std::future<void> ready;  // taken from `done` before the chunk is handed to a worker
};

namespace {

constexpr int kRawDeflateWindowBits = -15;  // negative: raw deflate, no zlib wrapper
constexpr int kMemLevel = 8;
constexpr size_t kOutputGrowthBytes = 64 * 1024;

// One deflate state, reset for every chunk, so that a thread allocates
// zlib's tables once rather than once per chunk. Its scratch buffer is the
// probe's output.
class ChunkDeflater {
 public:
  ChunkDeflater() = default;
  ChunkDeflater(const ChunkDeflater&) = delete;
  ChunkDeflater& operator=(const ChunkDeflater&) = delete;
  ~ChunkDeflater() {
    if (ready_) deflateEnd(&z_);
  }
  // Ready for `level`; false when zlib could not be initialised.
  bool Prepare(int level) {
    if (!ready_ || level_ != level) Init(level);
    return ready_;
  }
  z_stream& stream() { return z_; }
  std::string& scratch() { return scratch_; }

 private:
  void Init(int level) {
    if (ready_) deflateEnd(&z_);
    z_ = {};
    ready_ = deflateInit2(&z_, level, Z_DEFLATED, kRawDeflateWindowBits, kMemLevel,
                          Z_DEFAULT_STRATEGY) == Z_OK;
    level_ = level;
  }
  z_stream z_{};
  bool ready_ = false;
  int level_ = 0;
  std::string scratch_;
};

// A pool worker's deflater, held through a plain pointer and freed by
// ReleaseWorkerDeflater as the worker ends. A thread_local object with a
// destructor would be simpler, but mingw-w64's threads free a thread's
// thread_local storage before they run the destructors of what lives there:
// the workers of every closed archive then ended with a write to freed memory.
thread_local ChunkDeflater* t_worker_deflater = nullptr;

ChunkDeflater& WorkerDeflater() {
  if (t_worker_deflater == nullptr) t_worker_deflater = new ChunkDeflater;
  return *t_worker_deflater;
}

// Deflate at the fastest level on a sample of the chunk: data that this
// cannot shrink (already compressed or encrypted) would cost the full level
// many times the time of storing it, for a gain of a few bytes at most.
// The sample is small: on such data the probe itself is most of the chunk's
// cost, and 8 KiB of text still shows that it shrinks.
constexpr size_t kProbeBytes = 8 * 1024;
constexpr int kProbeLevel = 1;
constexpr double kIncompressibleRatio = 0.97;

bool LooksIncompressible(z_stream& z, std::string_view input, std::string& scratch) {
  if (input.size() < 2 * kProbeBytes) return false;
  const std::string_view sample = input.substr(0, kProbeBytes);
  scratch.resize(deflateBound(&z, sample.size()) + 16);
  if (deflateReset(&z) != Z_OK || deflateParams(&z, kProbeLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    return false;
  }
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sample.data()));
  z.avail_in = static_cast<uInt>(sample.size());
  z.next_out = reinterpret_cast<Bytef*>(scratch.data());
  z.avail_out = static_cast<uInt>(scratch.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
  return static_cast<double>(z.total_out) >= kIncompressibleRatio * sample.size();
}

void Compress(int level, ParallelDeflater::Chunk& chunk, ChunkDeflater& deflater) {
  chunk.crc = static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(chunk.input.data()), chunk.input.size()));
  if (!deflater.Prepare(level)) {
    chunk.error = Error("zip: deflate initialisation failed");
    return;
  }
  z_stream& z = deflater.stream();
  std::string& scratch = deflater.scratch();
  // Level 0 writes stored blocks: still one deflate stream, which every
  // reader opens, and only a few bytes per 64 KiB larger than the input.
  chunk.stored = level > 0 && LooksIncompressible(z, chunk.input, scratch);
  if (deflateReset(&z) != Z_OK ||
      deflateParams(&z, chunk.stored ? 0 : level, Z_DEFAULT_STRATEGY) != Z_OK ||
      (!chunk.stored && !chunk.dictionary.empty() &&
       deflateSetDictionary(&z, reinterpret_cast<const Bytef*>(chunk.dictionary.data()),
                            static_cast<uInt>(chunk.dictionary.size())) != Z_OK)) {
    chunk.error = Error("zip: deflate reset failed");
    return;
  }
  chunk.output.resize(deflateBound(&z, chunk.input.size()) + 16);
  z.next_in = reinterpret_cast<Bytef*>(chunk.input.data());
  z.avail_in = static_cast<uInt>(chunk.input.size());
  z.next_out = reinterpret_cast<Bytef*>(chunk.output.data());
  z.avail_out = static_cast<uInt>(chunk.output.size());
  const int flush = chunk.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    int ret = deflate(&z, flush);
    if (ret == Z_STREAM_ERROR) {
      chunk.error = Errorf("zip: deflate failed: {}", z.msg ? z.msg : "stream error");
      return;
    }
    bool done = chunk.last ? ret == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0);
    if (done) break;
    if (ret == Z_BUF_ERROR && z.avail_out != 0) {
      chunk.error = Error("zip: deflate made no progress");
      return;
    }
    if (z.avail_out == 0) {
      size_t used = chunk.output.size();
      chunk.output.resize(used + kOutputGrowthBytes);
      z.next_out = reinterpret_cast<Bytef*>(chunk.output.data() + used);
      z.avail_out = static_cast<uInt>(kOutputGrowthBytes);
    }
  }
  chunk.output.resize(chunk.output.size() - z.avail_out);
}

}  // namespace

void ReleaseWorkerDeflater() {
  delete t_worker_deflater;
  t_worker_deflater = nullptr;
}

// The deflater of the thread that calls Write and Finish, for the chunks
// that stay on it; defined here, where its type is.
struct ParallelDeflater::OwnDeflater : ChunkDeflater {};

ParallelDeflater::ParallelDeflater(int level, size_t chunk_bytes, PoolSource pool, Emit emit)
    : level_(level),
      chunk_bytes_(chunk_bytes),
      pool_source_(std::move(pool)),
      emit_(std::move(emit)) {}

// Chunks still queued own their data, so nothing here has to wait for them.
ParallelDeflater::~ParallelDeflater() = default;

Status ParallelDeflater::Write(std::string_view data) {
  if (failure_) return std::unexpected(*failure_);
  while (!data.empty()) {
    // A full chunk is submitted only when more data follows, so that the
    // last chunk of the entry is always the one that gets Z_FINISH.
    if (pending_.size() == chunk_bytes_) {
      if (auto s = Submit(false); !s) return s;
    }
    if (pending_.capacity() < chunk_bytes_) pending_.reserve(chunk_bytes_);
    size_t take = std::min(chunk_bytes_ - pending_.size(), data.size());
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
  }
  return {};
}

Status ParallelDeflater::Finish() {
  if (failure_) return std::unexpected(*failure_);
  if (auto s = Submit(true); !s) return s;
  while (!in_flight_.empty()) {
    if (auto s = EmitOldest(); !s) return s;
  }
  return {};
}

Status ParallelDeflater::Submit(bool last) {
  auto chunk = std::make_shared<Chunk>();
  chunk->input = std::move(pending_);
  pending_ = std::string();
  chunk->last = last;
  chunk->ready = chunk->done.get_future();
  chunk->dictionary = std::move(dictionary_);
  size_t tail = std::min(chunk->input.size(), kDeflateWindowBytes);
  dictionary_.assign(chunk->input, chunk->input.size() - tail, tail);

  // A lone final chunk (a small entry) stays on this thread.
  if (!last || submitted_any_) {
    if (pool_ == nullptr && pool_source_) {
      pool_ = pool_source_();
      pool_source_ = nullptr;
      // Slack of two chunks keeps every worker busy while the oldest is written.
      if (pool_ != nullptr) max_in_flight_ = pool_->size() + 2;
    }
  }
  submitted_any_ = true;
  in_flight_.push_back(chunk);
  if (pool_ == nullptr) {
    if (!own_deflater_) own_deflater_ = std::make_unique<OwnDeflater>();
    Compress(level_, *chunk, *own_deflater_);
    chunk->done.set_value();
  } else {
    int level = level_;
    pool_->Submit([chunk, level] {
      Compress(level, *chunk, WorkerDeflater());
      chunk->done.set_value();
    });
  }
  while (in_flight_.size() >= max_in_flight_ || (pool_ == nullptr && !in_flight_.empty())) {
    if (auto s = EmitOldest(); !s) return s;
  }
  return {};
}

Status ParallelDeflater::EmitOldest() {
  std::shared_ptr<Chunk> chunk = std::move(in_flight_.front());
  in_flight_.pop_front();
  chunk->ready.wait();
  Status s = chunk->error ? Status(std::unexpected(*chunk->error)) : emit_(chunk->output);
  if (!s) {
    failure_ = s.error();
    return s;
  }
  crc_ = static_cast<std::uint32_t>(
      crc32_combine(crc_, chunk->crc, static_cast<z_off_t>(chunk->input.size())));
  uncompressed_ += chunk->input.size();
  compressed_ += chunk->output.size();
  return {};
}

}  // namespace support::zip
