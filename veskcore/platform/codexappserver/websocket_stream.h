// The open connection as the client's JSON-lines stream, for either stream type.
// Internal.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>

#include "veskcore/platform/codexappserver/websocket_dial.h"

namespace veskcore::codexappserver::ws_internal {

// Reads and writes run as async operations on the connection's io_context (one of each
// at a time), so a read that waits never holds up a write; Close shuts the socket from a
// handler, which fails both. The context has no thread of its own: whichever thread waits
// on the connection (for a line, for its write, for the close) runs it, one at a time, and
// the others wait for their handler's outcome or for their turn to run it. So a message
// that brings the next line wakes the reader itself, once, as a bare synchronous client
// would be woken. The handlers read messages ahead, up to kReadAhead bytes.
inline constexpr std::size_t kReadAhead = 16 * 1024 * 1024;

template <class Next>
class WebSocketJSONLStream : public StreamBase {
 public:
  WebSocketJSONLStream(std::unique_ptr<boost::asio::io_context> ioc,
                       std::unique_ptr<boost::asio::ssl::context> tls,
                       std::unique_ptr<boost::beast::websocket::stream<Next>> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), connection_(std::move(ws)), guard_(ioc_->get_executor()) {
    StartReading();
  }
  ~WebSocketJSONLStream() override {
    (void)Close();
    // Nobody else waits on the connection any more: the handlers still pending (the
    // failed read's) run here, before the connection goes.
    guard_.reset();
    ioc_->run();
    connection_.reset();
  }

  base::Result<std::size_t> Read(char* out, std::size_t size) override;
  // Starts the read-ahead loop (posted to the connection's context).
  void StartReading();

  base::Status Write(std::string_view bytes) override {
    std::lock_guard write_lock(writeMu_);
    const std::string message = base::TrimSpace(bytes);
    if (message.empty()) return base::Fail(kShortWrite);
    std::optional<boost::beast::error_code> done;
    boost::asio::post(*ioc_, [&] {
      connection_->text(true);
      connection_->async_write(boost::asio::buffer(message),
                               [&](boost::beast::error_code ec, std::size_t) { Settle([&] { done = ec; }); });
    });
    std::unique_lock lock(queueMu_);
    RunUntil(lock, [&] { return done.has_value(); });
    if (*done) return base::Fail(done->message());
    return base::Ok();
  }

  // Closes the network connection at once, without a closing handshake.
  base::Status Close() override {
    std::call_once(closeOnce_, [&] {
      std::optional<boost::beast::error_code> done;
      boost::asio::post(*ioc_, [&] {
        boost::beast::error_code ec;
        auto& socket = boost::beast::get_lowest_layer(*connection_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        ec = {};
        socket.close(ec);
        Settle([&] {
          closed_ = true;
          done = ec;
        });
      });
      std::unique_lock lock(queueMu_);
      RunUntil(lock, [&] { return done.has_value(); });
      if (*done) closeErr_ = base::Fail(done->message());
    });
    return closeErr_;
  }

 private:
  // With queueMu_ held: runs the context, or waits while another thread runs it, until
  // done() holds. Every handler changes what done() reads only through Settle.
  template <class Done>
  void RunUntil(std::unique_lock<std::mutex>& lock, Done done) {
    while (!done()) {
      if (running_) {
        queueCv_.wait(lock);
        continue;
      }
      running_ = true;
      lock.unlock();
      ioc_->run_one();
      lock.lock();
      running_ = false;
      // Whoever waits sees the handler's outcome, or takes its turn at the context.
      queueCv_.notify_all();
    }
  }
  // From a handler: changes the waiters' state under queueMu_ and wakes them.
  template <class Change>
  void Settle(Change change) {
    {
      std::lock_guard lock(queueMu_);
      change();
    }
    queueCv_.notify_all();
  }

  std::unique_ptr<boost::asio::io_context> ioc_;
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::unique_ptr<boost::beast::websocket::stream<Next>> connection_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  // In a handler: reads the next message into the queue, again until an error ends the
  // loop or the queue is full.
  void ReadNext();

  std::mutex writeMu_;
  boost::beast::flat_buffer in_;  // the handlers' only
  std::mutex queueMu_;            // guards the fields below
  std::condition_variable queueCv_;
  bool running_ = false;  // a thread is running the context
  std::string queued_;    // whole lines of the messages read ahead, from queuedAt_
  std::size_t queuedAt_ = 0;
  bool paused_ = false;    // no read is pending because the queue is full
  bool readDone_ = false;  // the loop has ended with readErr_
  bool closed_ = false;
  boost::beast::error_code readErr_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

template <class Next>
void WebSocketJSONLStream<Next>::StartReading() {
  boost::asio::post(*ioc_, [this] { ReadNext(); });
}

template <class Next>
void WebSocketJSONLStream<Next>::ReadNext() {
  connection_->async_read(in_, [this](boost::beast::error_code ec, std::size_t) {
    bool more = false;
    Settle([&] {
      if (ec) {
        readErr_ = ec;
        readDone_ = true;
      } else if (connection_->got_text()) {
        // One line per text message; binary messages are skipped.
        queued_ += base::TrimSpace(boost::beast::buffers_to_string(in_.data()));
        queued_.push_back('\n');
      }
      in_.consume(in_.size());
      if (!readDone_) paused_ = queued_.size() - queuedAt_ >= kReadAhead;
      more = !readDone_ && !paused_;
    });
    if (more) ReadNext();
  });
}

template <class Next>
base::Result<std::size_t> WebSocketJSONLStream<Next>::Read(char* out, std::size_t size) {
  std::unique_lock lock(queueMu_);
  RunUntil(lock, [&] { return queuedAt_ < queued_.size() || readDone_ || (closed_ && paused_); });
  if (queuedAt_ < queued_.size()) {
    const std::size_t n = std::min(size, queued_.size() - queuedAt_);
    std::copy_n(queued_.data() + queuedAt_, n, out);
    queuedAt_ += n;
    if (queuedAt_ == queued_.size()) {
      queued_.clear();
      queuedAt_ = 0;
    }
    const bool resume = paused_ && !closed_ && queued_.size() - queuedAt_ < kReadAhead;
    if (resume) paused_ = false;
    lock.unlock();
    if (resume) boost::asio::post(*ioc_, [this] { ReadNext(); });
    return n;
  }
  const boost::beast::error_code ec =
      readDone_ ? readErr_ : boost::beast::error_code(boost::asio::error::operation_aborted);
  return base::Fail(ec == boost::asio::error::eof ? std::string(kEndOfStream) : ec.message());
}

}  // namespace veskcore::codexappserver::ws_internal
