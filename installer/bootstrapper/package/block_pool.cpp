// The shared pool of threads that compress and decompress package blocks side by side.
#include "installer/bootstrapper/package/block_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <system_error>

namespace package {

BlockPool::BlockPool(unsigned workers) {
  if (workers == 0) workers = 1;
  threads_.reserve(workers);
  // Named for themselves rather than after the thread that first used the pool, before that thread goes on
  // (a new thread may get to run only much later on a loaded machine).
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (...) {
      // The process may start no more threads now (its limits, its memory): the pool works with those it
      // has, more slowly; without any, the caller learns it could not start one.
      if (threads_.empty()) throw;
      break;
    }
    ::pthread_setname_np(threads_.back().native_handle(), "package-blocks");
  }
}

BlockPool::~BlockPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void BlockPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

namespace {
unsigned coreCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n ? n : 1;
}
std::atomic<unsigned> gParallelism{0};
}  // namespace

BlockPool& BlockPool::shared() {
  static BlockPool pool(coreCount());
  return pool;
}

unsigned blockParallelism() {
  const unsigned n = gParallelism.load();
  return n ? n : coreCount();
}

void setBlockParallelism(unsigned n) {
  gParallelism.store(n);
}

bool runOrdered(const OrderedBlocks& blocks, unsigned parallelism) {
  // A process that may start no thread now (its limits, its memory) works on the calling thread alone; the
  // pool is tried again next time.
  BlockPool* shared = nullptr;
  if (parallelism > 1) {
    try {
      shared = &BlockPool::shared();
    } catch (const std::system_error&) {
      parallelism = 1;
    }
  }
  if (parallelism <= 1) {
    std::vector<uint8_t> in, out;
    while (blocks.read(in)) {
      blocks.transform(in, out);
      if (!blocks.write(in, out)) return false;
      in.clear();
    }
    return true;
  }

  struct Slot {
    std::vector<uint8_t> in, out;
    std::exception_ptr error;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable finished;
  std::deque<std::unique_ptr<Slot>> window;
  // Once the run stops (the writer said so, or a block failed), blocks not yet begun are skipped: a stop
  // waits for the blocks being worked on, not for the whole window.
  std::atomic<bool> stopped{false};
  BlockPool& pool = *shared;
  // Enough blocks in flight to keep every worker busy while the calling thread reads and writes, and
  // while it waits for a slow block at the front (block times vary with the data).
  const size_t maxInFlight = 2 * size_t(std::min(parallelism, pool.workers())) + 2;

  auto waitFor = [&](Slot* s) {
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return s->done; });
  };
  auto drain = [&] {
    for (auto& s : window) waitFor(s.get());
    window.clear();
  };

  try {
    bool eof = false;
    for (;;) {
      while (!eof && window.size() < maxInFlight) {
        auto slot = std::make_unique<Slot>();
        if (!blocks.read(slot->in)) {
          eof = true;
          break;
        }
        Slot* raw = slot.get();
        window.push_back(std::move(slot));
        pool.submit([raw, &blocks, &mutex, &finished, &stopped] {
          try {
            if (!stopped.load()) blocks.transform(raw->in, raw->out);
          } catch (...) {
            raw->error = std::current_exception();
          }
          // Notify under the lock: the caller may return and destroy the condition the moment it sees done.
          std::lock_guard<std::mutex> lock(mutex);
          raw->done = true;
          finished.notify_all();
        });
      }
      if (window.empty()) return true;
      Slot* front = window.front().get();
      waitFor(front);
      if (front->error) std::rethrow_exception(front->error);
      const bool go = blocks.write(front->in, front->out);
      window.pop_front();
      if (!go) {
        stopped = true;
        drain();
        return false;
      }
    }
  } catch (...) {
    stopped = true;
    drain();
    throw;
  }
}

}  // namespace package
