#pragma once

// One AMQP 0-9-1 connection, in the client or the server role: socket I/O, the connection-level
// handshake and close, heartbeats, and the sorting of channel frames into their channels. The caller
// drives it; nothing here blocks except WaitForIO and Flush, which wait for at most their time-out.

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/amqp/amqp.h"
#include "platform/amqp/internal/codec.h"

namespace platform::amqp::internal {

class Engine;

// Bodies up to this size are copied into the output and released at once; larger ones are sent in place.
constexpr size_t kCopyBodyLimit = 2048;

// What a frame waiting on a channel is counted as against the receive limit.
inline size_t queuedCost(const AMQP_Frame& f) {
  return 128 + (f.type == AMQP_FRAME_BODY ? f.payload.body.len : 0);
}

struct ChannelImpl {
  enum class State { Opening, Open, ClosingByUs, ClosedByPeer, Closed };
  enum class Content { None, Header, Body };

  Engine* engine = nullptr;                     // null once the connection is gone
  std::shared_ptr<std::recursive_mutex> mutex;  // the connection's, kept after it is gone
  uint16_t id = 0;
  State state = State::Opening;
  Content content = Content::None;
  uint64_t bodyLeft = 0;
  // Both sides sent channel.close at once: the number stays taken until the caller answered the peer's
  // close and the peer's close-ok to ours was handed over.
  bool peerClosedWhileClosing = false;
  bool peerCloseAnswered = false;
  bool closeOkReceived = false;
  std::deque<FrameHandle> frames;
  size_t queuedBytes = 0;  // of the frames, by queuedCost
  // How many frames wait, changed with the lock held: a receive that finds none needs no lock.
  std::atomic<size_t> waiting{0};
};

class Engine {
 public:
  enum class Role { Client, Server };

  Engine(Role role, uint16_t channelMax, uint32_t frameMax, uint16_t heartbeat);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void setLogin(const std::string& mechanism, const std::string& user, const std::string& response);
  AMQP_Status connectAddress(const char* address, int mode);
  AMQP_Status startOnSocket(int fd, int mode, const char* virtualHost);

  AMQP_Status processIO();
  AMQP_Status waitForIO(int timeoutMs) { return waitForIO(timeoutMs, nullptr); }
  // Ends early, with AMQP_STATUS_NONE and output left, when a wake-up (wake) ends one of its waits.
  AMQP_Status flush(int timeoutMs);
  // Writes queued output without reading and without blocking; a send failure waits for processIO. The
  // lock (the engine's, held once by the caller) is released around each socket call, so other threads
  // queue and read meanwhile; what they queue goes out in this thread's next pass, so that messages
  // queued by several threads at once leave together.
  // *left: output waits for the driving thread (see AMQP_ConnectionSendQueued).
  AMQP_Status sendQueued(std::unique_lock<std::recursive_mutex>& lock, bool* left);
  // Read without the engine's lock: a caller only polls it between its own calls.
  int state() const { return state_.load(std::memory_order_acquire); }
  void watch(int* fd, int* events, int* timeoutMs);
  const char* lastError() const { return lastError_.c_str(); }
  // The peer answered this side's connection.close with close-ok.
  bool closeAnswered() const { return closeAnswered_.load(std::memory_order_acquire); }
  void setCloseSocket(bool close) { ownsFd_ = close; }
  void setReceiveLimit(size_t bytes) { receiveLimit_ = bytes; }
  // A frame of one of this engine's channels was taken off its queue.
  void frameTaken(size_t cost) { queuedTotal_ -= cost; }
  AMQP_Status close();
  // Wakes the threads waiting in waitForIO, or the next wait when none is under way (AMQP_ConnectionWake).
  AMQP_Status wake();

  AMQP_Status openChannel(ChannelImpl* channel);
  ChannelImpl* takeNewChannel();
  AMQP_Status sendMethod(ChannelImpl* channel, uint32_t id, const void* args);
  AMQP_Status sendContent(ChannelImpl* channel, uint32_t id, const void* args,
                          const AMQP_BasicProperties* props, amqp_bytes body, AMQP_ReleaseFunc release,
                          void* releaseArg);
  // Whether sendContent would take the properties: TOO_LARGE (with the reason set) when their content header
  // frame exceeds the frame maximum. Nothing is queued.
  AMQP_Status checkContentHeader(ChannelImpl* channel, const AMQP_BasicProperties* props);
  void forgetChannel(ChannelImpl* channel);

  // Allocates a channel object for this engine (one reference for the caller, one kept here).
  static ChannelImpl* newChannelObject();

  // Guards the engine and its channels, so that a thread may send while another processes I/O. Waiting
  // for the socket happens outside it.
  std::recursive_mutex& mutex() { return *mutex_; }

 private:
  // *wakeTaken (may be null): this wait took a wake-up.
  AMQP_Status waitForIO(int timeoutMs, bool* wakeTaken);
  enum class Phase {
    Idle,
    TcpConnecting,
    AwaitProtocolHeader,  // server
    AwaitStart,           // client
    AwaitTune,            // client
    AwaitOpenOk,          // client
    AwaitStartOk,         // server
    AwaitTuneOk,          // server
    AwaitOpen,            // server
    Open,
    CloseSent,
    Closed
  };

  struct OutChunk {
    std::vector<uint8_t> owned;
    const uint8_t* ext = nullptr;
    size_t extLen = 0;
    size_t offset = 0;
    AMQP_ReleaseFunc release = nullptr;
    void* releaseArg = nullptr;
    const uint8_t* data() const { return ext ? ext : owned.data(); }
    size_t size() const { return ext ? extLen : owned.size(); }
  };

  bool tryNextAddress();
  void onConnected();
  bool readSome();
  // False when the connection ended on a send failure (only when closeOnError). Nothing is written while
  // another thread is writing: that thread sends what was queued meanwhile too.
  bool writeSome(bool closeOnError = true);
  // The iovecs of up to `max` chunks from the front of the output; their count.
  int gatherOutput(iovec* iov, int max) const;
  // Drops what the socket took from the front of the output, releasing the chunks that went out whole.
  void consumeOutput(size_t sent);
  // Parses what in_ holds from inPos_ on.
  void parseInput();
  // Decodes and handles the whole frames at the front of data; how many bytes it took (all of them after
  // an error or the end of the connection, when nothing of the rest is wanted any more).
  size_t parseFrames(const uint8_t* data, size_t len);
  void handleFrame(FrameHandle frame);
  void handleConnectionMethod(const AMQP_Frame& frame);
  void handleChannelFrame(FrameHandle frame);
  void clientOnStart(const AMQP_ConnectionStartArgs& a);
  void clientOnTune(const AMQP_ConnectionTuneArgs& a);
  void serverSendStart();
  void serverOnStartOk(const AMQP_ConnectionStartOkArgs& a);
  void serverOnTuneOk(const AMQP_ConnectionTuneOkArgs& a);
  void checkTimers();
  // Wakes the threads waiting in waitForIO, so that they take the watch again.
  void wakeWaiters();
  // The channels hold the receive limit's worth of frames: the socket is left unread.
  bool inputHeld() const;
  void queueFrame(ChannelImpl* ch, FrameHandle frame);
  int64_t nextDeadline() const;

  AMQP_Status queueMethod(uint16_t channel, uint32_t id, const void* args);
  std::vector<uint8_t>& tail();
  void trace(const char* direction, const AMQP_Frame& frame);
  void traceOut(uint16_t channel, uint32_t id, const void* args);

  // A protocol error of ours or the peer's: connection.close with the code, then closed.
  void fail(int replyCode, const std::string& reason);
  // Ends the connection at once; the first reason given is kept for GetLastError.
  void closeNow(const std::string& reason);
  void setError(const std::string& reason);
  // A frame of that many bytes exceeds the frame maximum: TOO_LARGE, with the reason set.
  AMQP_Status refuseFrame(const char* what, size_t size);
  void discardOutput();

  std::shared_ptr<std::recursive_mutex> mutex_ = std::make_shared<std::recursive_mutex>();
  Role role_;
  Phase phase_ = Phase::Idle;
  std::atomic<int> state_{0};
  int fd_ = -1;
  bool ownsFd_ = true;
  bool tracing_ = false;
  // After a frame whose boundary was lost nothing more is read as frames; the connection ends with the
  // first reason when the peer hangs up or the close-ok deadline passes.
  bool inputLost_ = false;
  size_t receiveLimit_ = 0;
  size_t queuedTotal_ = 0;  // the queuedBytes of the channels in channels_

  uint16_t cfgChannelMax_;
  uint32_t cfgFrameMax_;
  uint16_t cfgHeartbeat_;
  uint16_t channelMax_ = 0;
  uint32_t frameMax_;
  uint16_t heartbeat_ = 0;

  std::string mechanism_ = "PLAIN";
  std::string user_ = "guest";
  std::string response_ = std::string("\0guest\0guest", 12);
  std::string virtualHost_ = "/";

  std::vector<sockaddr_storage> addresses_;
  std::vector<socklen_t> addressLengths_;
  size_t nextAddress_ = 0;

  std::unique_ptr<uint8_t[]> readBuf_;
  std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  std::deque<OutChunk> out_;
  // The buffer of the last chunk sent, kept for the next one, so that steady traffic allocates no
  // output buffers.
  std::vector<uint8_t> spare_;
  // A thread is sending the first inFlight_ chunks of out_ with the lock released: nobody else writes,
  // nothing is appended to those chunks, and a close leaves the output and the socket to that thread.
  bool writing_ = false;
  size_t inFlight_ = 0;
  int closeAfterWrite_ = -1;

  int64_t deadline_ = -1;  // handshake or close-ok wait
  // Threads inside waitForIO's poll, and the eventfd they poll besides the socket (made by the first wait
  // that may block): a close from another thread changes the watch they wait on, so it wakes them.
  int waiters_ = 0;
  int wakeFd_ = -1;
  // A wake-up (wake) is counted in the eventfd: the wait that takes the count takes this with it, and tells
  // a flush that it ends there.
  bool wakeAsked_ = false;
  // Kept up to date only while heartbeats run (they start at tuning); nothing else reads them.
  int64_t lastRecv_ = 0;
  int64_t lastSend_ = 0;
  std::string lastError_;
  std::atomic<bool> closeAnswered_{false};

  std::map<uint16_t, ChannelImpl*> channels_;
  std::deque<ChannelImpl*> newChannels_;
};

}  // namespace platform::amqp::internal
