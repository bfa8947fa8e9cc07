/*
 * Drives one control connection through a cycle of read, handle and write. Start counts the client
 * in and reads up to the closing root tag; OnMessage turns the buffer into a reply through a fresh
 * ControlCommands, then writes it, reads again or drops the client. Each phase arms the deadline,
 * and phase_ tells OnDeadline which phase, if any, is still live.
 */
#include <utility>

#include <asio/buffers_iterator.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>

#include "service/ControlCommands.h"
#include "service/ControlServer.h"
#include "service/HeldSignals.h"

namespace kovrel {

// The buffer's maximum size is kMaxRequest, so a read that fills it without the closing tag ends
// with not_found.
ControlServer::Client::Client(asio::io_context& loop, Manager& manager, const ControlLimits& limits,
                              std::shared_ptr<std::size_t> count)
    : socket_(loop),
      buffer_(kMaxRequest),
      deadline_(loop),
      manager_(&manager),
      limits_(limits),
      count_(std::move(count)) {}

ControlServer::Client::~Client() {
    // Only a client that Start counted in is counted out; a refused one never was.
    if (counted_) --*count_;
    Log(kLogDebug, "client destroyed");
}

void ControlServer::Client::Start() {
    ++*count_;
    counted_ = true;
    ReadMessage();
}

void ControlServer::Client::Drop() {
    std::error_code ignored;
    // Closing makes the pending read or write finish with operation_aborted; its handler then
    // starts nothing, so the last owning pointer goes.
    socket_.close(ignored);
    deadline_.cancel();
    phase_ = Phase::idle;
}

void ControlServer::Client::ReadMessage() {
    StartDeadline(Phase::reading, limits_.request_time);
    asio::async_read_until(
        socket_, buffer_, "</kovrel>",
        [self = shared_from_this()](const std::error_code& error, std::size_t) { self->OnMessage(error); });
}

void ControlServer::Client::OnMessage(const std::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    if (error == asio::error::eof) {
        Log(kLogInfo, "client is disconnected");
        return Drop();
    }
    if (error == asio::error::not_found) {
        Log(kLogErr, "message longer than %d bytes without its end, client dropped", kMaxRequest);
        return Drop();
    }
    if (error) {
        Log(kLogErr, "error while reading: %s", error);
        return Drop();
    }
    // Set to idle before cancelling, so a deadline wait that has already completed is ignored.
    phase_ = Phase::idle;
    deadline_.cancel();

    const auto data = buffer_.data();
    // Everything buffered is taken, including any bytes read past the first closing tag, and
    // parsed as one document.
    const std::string message(asio::buffers_begin(data), asio::buffers_end(data));
    buffer_.consume(buffer_.size());

    ControlOutcome outcome;
    {
        // Threads that a command starts must not inherit a mask that lets the
        // service's signals in.
        HeldSignals held;
        outcome = ControlCommands(*manager_).HandleMessage(message);
    }
    switch (outcome.action) {
        case ControlOutcome::Action::close:
            return Drop();
        case ControlOutcome::Action::reply:
            reply_ = std::move(outcome.reply);
            return WriteReply();
        case ControlOutcome::Action::ignore:
            // Reading resumes on an emptied buffer with a fresh request deadline.
            return ReadMessage();
    }
}

void ControlServer::Client::WriteReply() {
    // The buffer points into reply_, which must live until the write ends; the captured pointer
    // keeps the client alive meanwhile.
    StartDeadline(Phase::writing, limits_.reply_time);
    asio::async_write(
        socket_, asio::buffer(reply_),
        [self = shared_from_this()](const std::error_code& error, std::size_t) { self->OnWritten(error); });
}

void ControlServer::Client::OnWritten(const std::error_code& error) {
    if (error == asio::error::operation_aborted) return;
    reply_ = std::string();
    if (error) {
        Log(kLogErr, "error while writing: %s", error);
        return Drop();
    }
    ReadMessage();
}

void ControlServer::Client::StartDeadline(Phase phase, std::chrono::milliseconds limit) {
    phase_ = phase;
    deadline_.expires_after(limit);
    // A cancelled wait returns; the weak pointer lets a client whose read or write has ended go
    // without waiting for its deadline.
    deadline_.async_wait([weak = weak_from_this()](const std::error_code& error) {
        if (error) return;
        if (const auto self = weak.lock()) self->OnDeadline();
    });
}

void ControlServer::Client::OnDeadline() {
    // A wait that completed just before the deadline moved on is stale.
    if (phase_ == Phase::idle || deadline_.expiry() > std::chrono::steady_clock::now()) return;
    const auto limit = static_cast<long long>(
        (phase_ == Phase::reading ? limits_.request_time : limits_.reply_time).count());
    if (phase_ == Phase::reading)
        Log(kLogInfo, "client sent no complete request within %d ms, closed", limit);
    else
        Log(kLogErr, "client took no reply within %d ms, dropped", limit);
    Drop();
}

}  // namespace kovrel
