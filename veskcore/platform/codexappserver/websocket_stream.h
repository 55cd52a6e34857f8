// The open connection as the client's JSON-lines stream, for either stream type.
// Internal.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>

#include "veskcore/platform/codexappserver/websocket_dial.h"

namespace veskcore::codexappserver::ws_internal {

// Reads and writes run as async operations on the connection's own io_context thread
// (one of each at a time), so a read that waits never holds up a write; Close shuts the
// socket on that thread, which fails both. That thread reads messages ahead, up to
// kReadAhead bytes, so that a reader waiting for the next line is woken once by the
// message that brings it, not also by a read handed to the thread first.
inline constexpr std::size_t kReadAhead = 16 * 1024 * 1024;

template <class Next>
class WebSocketJSONLStream : public StreamBase {
 public:
  WebSocketJSONLStream(std::unique_ptr<asio::io_context> ioc, std::unique_ptr<ssl::context> tls,
                       std::unique_ptr<websocket::stream<Next>> ws)
      : ioc_(std::move(ioc)), tls_(std::move(tls)), connection_(std::move(ws)), guard_(ioc_->get_executor()) {
    StartReading();
    runner_ = std::thread([this] { ioc_->run(); });
  }
  ~WebSocketJSONLStream() override {
    (void)Close();
    guard_.reset();
    runner_.join();
    connection_.reset();
  }

  base::Result<std::size_t> Read(char* out, std::size_t size) override;
  // Starts the read-ahead loop (posted to the connection's thread).
  void StartReading();

  base::Status Write(std::string_view bytes) override {
    std::lock_guard lock(writeMu_);
    const std::string message = base::TrimSpace(bytes);
    if (message.empty()) return base::Fail(kShortWrite);
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(*ioc_, [&] {
      connection_->text(true);
      connection_->async_write(asio::buffer(message),
                               [&](beast::error_code ec, std::size_t) { done.set_value(ec); });
    });
    if (const beast::error_code ec = result.get()) return base::Fail(ec.message());
    return base::Ok();
  }

  // Closes the network connection at once, without a closing handshake.
  base::Status Close() override {
    std::call_once(closeOnce_, [&] {
      std::promise<beast::error_code> done;
      auto result = done.get_future();
      asio::post(*ioc_, [&] {
        beast::error_code ec;
        auto& socket = beast::get_lowest_layer(*connection_).socket();
        socket.shutdown(tcp::socket::shutdown_both, ec);
        ec = {};
        socket.close(ec);
        {
          std::lock_guard lock(queueMu_);
          closed_ = true;
        }
        queueCv_.notify_all();
        done.set_value(ec);
      });
      if (const beast::error_code ec = result.get()) closeErr_ = base::Fail(ec.message());
    });
    return closeErr_;
  }

 private:
  std::unique_ptr<asio::io_context> ioc_;
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<websocket::stream<Next>> connection_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
  // On the connection's thread: reads the next message into the queue, again until an
  // error ends the loop or the queue is full.
  void ReadNext();

  std::mutex writeMu_;
  beast::flat_buffer in_;  // the connection's thread's only
  std::mutex queueMu_;     // guards the fields below
  std::condition_variable queueCv_;
  std::string queued_;  // whole lines of the messages read ahead, from queuedAt_
  std::size_t queuedAt_ = 0;
  bool paused_ = false;    // no read is pending because the queue is full
  bool readDone_ = false;  // the loop has ended with readErr_
  bool closed_ = false;
  beast::error_code readErr_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

template <class Next>
void WebSocketJSONLStream<Next>::StartReading() {
  asio::post(*ioc_, [this] { ReadNext(); });
}

template <class Next>
void WebSocketJSONLStream<Next>::ReadNext() {
  connection_->async_read(in_, [this](beast::error_code ec, std::size_t) {
    std::unique_lock lock(queueMu_);
    if (ec) {
      readErr_ = ec;
      readDone_ = true;
    } else if (connection_->got_text()) {
      // One line per text message; binary messages are skipped.
      queued_ += base::TrimSpace(beast::buffers_to_string(in_.data()));
      queued_.push_back('\n');
    }
    in_.consume(in_.size());
    if (!readDone_) paused_ = queued_.size() - queuedAt_ >= kReadAhead;
    const bool more = !readDone_ && !paused_;
    lock.unlock();
    queueCv_.notify_all();
    if (more) ReadNext();
  });
}

template <class Next>
base::Result<std::size_t> WebSocketJSONLStream<Next>::Read(char* out, std::size_t size) {
  std::unique_lock lock(queueMu_);
  queueCv_.wait(lock, [&] { return queuedAt_ < queued_.size() || readDone_ || (closed_ && paused_); });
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
    if (resume) asio::post(*ioc_, [this] { ReadNext(); });
    return n;
  }
  const beast::error_code ec = readDone_ ? readErr_ : beast::error_code(asio::error::operation_aborted);
  return base::Fail(ec == asio::error::eof ? std::string(kEndOfStream) : ec.message());
}

}  // namespace veskcore::codexappserver::ws_internal
