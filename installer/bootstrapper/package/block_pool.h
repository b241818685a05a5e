#pragma once

// Blocks of a package entry are independent bzip2 streams, so they are compressed and decompressed on
// a pool of worker threads. Reading and writing stay on the calling thread, in block order, so the
// bytes written are exactly those one thread would write.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace package {

class BlockPool {
 public:
  explicit BlockPool(unsigned workers);
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  void submit(std::function<void()> job);
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  // The process-wide pool, one worker per core, started on first use; raises std::system_error when not one
  // thread could be started (a later call tries again).
  static BlockPool& shared();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// How many blocks are worked on at once; 1 works on the calling thread alone. Defaults to the number
// of cores.
unsigned blockParallelism();
void setBlockParallelism(unsigned n);

struct OrderedBlocks {
  // Fills `in` with the next block's input; false when there is none. Calling thread.
  std::function<bool(std::vector<uint8_t>& in)> read;
  // Turns one block's input into its output. Worker thread; an exception is rethrown when the
  // block's turn to be written comes.
  std::function<void(std::vector<uint8_t>& in, std::vector<uint8_t>& out)> transform;
  // Consumes one block, in order. Calling thread; false stops the run.
  std::function<bool(std::vector<uint8_t>& in, std::vector<uint8_t>& out)> write;
};

// Runs the blocks through read → transform → write. Returns false when `write` stopped the run.
// Every worker job has finished when this returns or throws.
bool runOrdered(const OrderedBlocks& blocks, unsigned parallelism = blockParallelism());

}  // namespace package
