#include "zum/proxy/tcps_proxy.h"

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>

#include "base/logger.h"
#include "net/platform.h"
#include "net/runtime.h"
#include "tls/tls_internal.h"

namespace gavo::proxy {
namespace {

using asio::ip::tcp;

// Client bytes read while the handshake runs, sent after the header.
constexpr size_t kEarlyDataLimit = 64 * 1024;
// A full close sends close-notify first; a next hop that reads nothing more
// must not hold the pair for that.
constexpr auto kCloseNotifyLimit = std::chrono::seconds(5);

// How often a dial whose client has used up the early-data allowance looks
// whether the client is still there.
constexpr auto kDepartureCheckInterval = std::chrono::milliseconds(500);

// What the client did while the next hop was being dialled. Used on the
// pair's strand only.
struct DialWatch {
  explicit DialWatch(const asio::any_io_executor& ex) : wake(ex), ended(ex) {}
  std::string early;           // client bytes to send after the header
  bool dial_done = false;      // set by the client task once Connect returned
  bool client_ended = false;   // end of stream or an error on the client
  bool client_failed = false;  // an error (a reset) rather than an orderly end
  bool end_behind_data = false;  // the end was seen by a look: bytes may wait before it
  bool gave_up = false;        // the watcher closed the stream: the client left
  bool running = true;
  asio::steady_timer wake;   // the watcher's pauses; cancelled when the dial ends
  asio::steady_timer ended;  // the client task waits on it for the watcher
};

// Reads the client while the dial runs, so that a client that goes away
// cannot leave the pair waiting for a next hop that never finishes. Beyond the
// early-data allowance it reads no more, but still notices a client that
// resets, ends or whose keepalive fails.
asio::awaitable<void> watchClient(tcp::socket& client, TlsStream& stream, DialWatch& w) {
  std::unique_ptr<char[]> buf(new char[16 * 1024]);
  while (!w.dial_done && !w.client_ended) {
    if (w.early.size() < kEarlyDataLimit) {
      size_t room = std::min<size_t>(16 * 1024, kEarlyDataLimit - w.early.size());
      auto [ec, n] = co_await client.async_read_some(asio::buffer(buf.get(), room), kAsTuple);
      w.early.append(buf.get(), n);
      if (ec == asio::error::operation_aborted) break;  // the dial is over
      if (ec) {
        w.client_ended = true;
        w.client_failed = ec != asio::error::eof;
      }
    } else {
      // Past the allowance nothing more is taken from the client, but a
      // client that leaves must still be noticed: look without taking, once
      // in a while. The look sees the end (or a reset) also behind bytes that
      // stay unread, and leaves them for the copy. (A wait for readiness
      // would do on Linux, but Windows' socket waits report no end there.)
      w.wake.expires_after(kDepartureCheckInterval);
      co_await w.wake.async_wait(kAsTuple);
      if (w.dial_done) break;
      const PeerState seen = LookAtPeer(client);
      if (seen == PeerState::kOpen) continue;
      w.client_ended = true;
      w.client_failed = seen == PeerState::kFailed;
      w.end_behind_data = true;
    }
  }
  if (w.client_ended && !w.dial_done) {
    w.wake.expires_after(TCPSProxy::kHandshakeGraceAfterClientEnd);
    co_await w.wake.async_wait(kAsTuple);
    if (!w.dial_done) {
      w.gave_up = true;
      stream.Close();
    }
  }
  // Wait quietly for the dial.
  while (!w.dial_done) {
    w.wake.expires_at(asio::steady_timer::time_point::max());
    co_await w.wake.async_wait(kAsTuple);
  }
  w.running = false;
  w.ended.cancel();
}

// A direction's buffer, sized as the TCP relay's copy loop sizes its own:
// small while the pair is quiet, large once a read fills it.
class CopyBuffer {
 public:
  asio::mutable_buffer Get() { return asio::buffer(buf_.get(), size_); }
  const char* data() const { return buf_.get(); }
  void Used(size_t n) {
    if (n == size_ && size_ < kCopyBufferLarge) {
      size_ = kCopyBufferLarge;
      buf_.reset(new char[size_]);
    }
  }

 private:
  size_t size_ = kCopyBufferSmall;
  std::unique_ptr<char[]> buf_{new char[kCopyBufferSmall]};
};

// How the directions of one pair have ended so far. Used on the pair's
// strand only.
struct PairEnds {
  bool hop_ended = false;  // the next hop ended, with or without close-notify; stream shut
};

// A direction that ends with an error (a reset, a next hop's TCP end inside a
// record, a failed write) ends both connections abortively, so that neither
// peer can take a cut-off stream for a whole one.
void abortPair(TlsStream& stream, tcp::socket& client) {
  stream.Abort();
  AbortiveClose(client);
}

asio::awaitable<void> hopToClient(std::shared_ptr<TlsStream> stream, tcp::socket& client,
                                  PairLife& life, PairEnds& ends, std::atomic<uint64_t>& counted,
                                  std::atomic<uint64_t>& ends_without_close_notify) {
  CopyBuffer buf;
  bool failed = false;
  for (;;) {
    auto n = co_await stream->Read(buf.Get());
    if (!n || *n == 0) {
      failed = !n;
      break;
    }
    auto [ec, written] = co_await asio::async_write(client, asio::buffer(buf.data(), *n), kAsTuple);
    if (ec) {
      failed = true;
      break;
    }
    EndpointStats::Add(counted, *n);
    buf.Used(*n);
  }
  if (failed) {
    abortPair(*stream, client);
  } else {
    // The next hop's end closes the whole TLS connection at once. A TCP end
    // between records ends the answer as close-notify would (many servers
    // end so); the client's orderly end comes behind every byte already on
    // its way, where a reset would throw away what its socket still holds.
    if (stream->EndedWithoutCloseNotify()) EndpointStats::Add(ends_without_close_notify);
    ends.hop_ended = true;
    asio::steady_timer limit(client.get_executor(), kCloseNotifyLimit);
    limit.async_wait([stream](std::error_code ec) {
      if (!ec) stream->Close();
    });
    co_await stream->Shutdown();
    limit.cancel();
    std::error_code ignored;
    client.shutdown(tcp::socket::shutdown_send, ignored);
  }
  life.DirectionEnded();
}

asio::awaitable<void> clientToHop(tcp::socket& client, std::shared_ptr<TlsStream> stream,
                                  PairLife& life, PairEnds& ends, const DialWatch& watch,
                                  std::atomic<uint64_t>& counted) {
  CopyBuffer buf;
  bool failed = watch.client_failed;
  // An end seen behind unread bytes: they are read and sent first.
  bool ended = watch.client_ended && (failed || !watch.end_behind_data);
  while (!ended) {
    auto [ec, n] = co_await client.async_read_some(buf.Get(), kAsTuple);
    if (n > 0 && co_await stream->Write(asio::buffer(buf.data(), n))) {
      // After the next hop's own end the stream is shut: what the client
      // sends then is not delivered, an orderly outcome.
      failed = !ends.hop_ended;
      break;
    }
    EndpointStats::Add(counted, n);
    if (ec) {
      failed = ec != asio::error::eof;
      break;
    }
    buf.Used(n);
  }
  if (failed) {
    abortPair(*stream, client);
  } else {
    std::error_code ignored;
    client.shutdown(tcp::socket::shutdown_receive, ignored);
    // Ends our sending direction only: the next hop's answer keeps coming.
    co_await stream->CloseWrite();
  }
  life.DirectionEnded();
}

}  // namespace

TCPSProxy::TCPSProxy(tcp::acceptor listener, asio::any_io_executor strand, NetAddr backend,
                     std::shared_ptr<const std::string> header,
                     std::shared_ptr<const TlsClientConfig> tls)
    : TCPProxy(std::move(listener), std::move(strand), std::move(backend), std::move(header)),
      tls_(std::move(tls)) {}

asio::awaitable<void> TCPSProxy::clientLoop(tcp::socket client, std::shared_ptr<StopSignal> stop) {
  auto strand = client.get_executor();
  PairLife life(strand, stop);
  std::shared_ptr<TlsStream> stream = NewTlsStream(strand, tls_);
  std::error_code ignored;
  // No delay and keepalive; on Linux inherited from the listener, so nothing
  // to set per connection.
  PrepareAcceptedTCP(client);

  // Dial and handshake are one step, with no time-out of their own; the relay
  // stopping or the client leaving ends it.
  life.SetOnStop([stream] { stream->Close(); });
  DialWatch watch(strand);
  asio::co_spawn(strand, watchClient(client, *stream, watch), ReportTaskFailure);
  Error err = co_await stream->Connect(backendEndpoint());
  life.SetOnStop(nullptr);
  watch.dial_done = true;
  client.cancel(ignored);
  watch.wake.cancel();
  while (watch.running) {
    watch.ended.expires_at(asio::steady_timer::time_point::max());
    co_await watch.ended.async_wait(kAsTuple);
  }
  if (!err && life.Stopped()) err = Error::Msg("the relay stopped");
  if (err) {
    if (!life.Stopped()) {
      const bool handshake = tls::IsHandshakeError(err);  // before the text grows
      if (watch.gave_up) {
        err = Error::Msg("the client left while the TLS handshake was still running: " +
                         err.Message());
      }
      Stats().DialFailed(err.Message(), handshake);
      log::Printf("Can't forward traffic to backend tcp/%s: %s\n", backendAddr.String().c_str(),
                  err.Message().c_str());
    }
    if (life.Stopped()) {
      // The client may have sent already: a stop must not look like an
      // answer that ended.
      abortPair(*stream, client);
    } else {
      client.close(ignored);
      stream->Close();
    }
    co_return;
  }
  Stats().tlsCertificateNotAfterMs.store(stream->PeerCertificate().not_after_ms,
                                         std::memory_order_relaxed);

  // The header is the first application data, in one write, and what the
  // client sent meanwhile follows it in the same write: one record and one
  // segment, which also carries the handshake's last message. Its outcome
  // shows in the copies. A next hop that does not read can hold the write
  // for good, so the relay's stop still ends the pair while it waits.
  life.SetOnStop([stream, &client] { abortPair(*stream, client); });
  if (watch.early.empty()) {
    if (!header->empty()) co_await stream->Write(asio::buffer(*header));
  } else {
    watch.early.insert(0, *header);
    if (!co_await stream->Write(asio::buffer(watch.early)))
      EndpointStats::Add(Stats().bytesToNextHop, watch.early.size() - header->size());
  }
  life.SetOnStop(nullptr);
  if (life.Stopped()) {
    abortPair(*stream, client);
    co_return;
  }

  PairEnds ends;
  life.DirectionStarted();
  life.DirectionStarted();
  asio::co_spawn(strand,
                 hopToClient(stream, client, life, ends, Stats().bytesToClients,
                             Stats().tlsEndsWithoutCloseNotify),
                 ReportTaskFailure);
  asio::co_spawn(strand, clientToHop(client, stream, life, ends, watch, Stats().bytesToNextHop),
                 ReportTaskFailure);

  co_await life.WaitStopOrDone();
  if (life.Done()) {
    // Both ends passed on: what is still in the send buffers drains.
    client.close(ignored);
    stream->Close();
  } else {
    // The relay (or the process) stops while a direction still runs: a reset
    // on both legs, no close-notify, so that neither peer takes the cut-off
    // stream for a complete one.
    abortPair(*stream, client);
  }
  // The copies hold references into this frame: end only after both.
  co_await life.WaitDone();
}

Result<std::shared_ptr<Proxy>> NewTCPSProxy(const NetAddr& frontend, const NetAddr& backend,
                                            std::shared_ptr<const std::string> header,
                                            const TlsSettings& tls) {
  auto config = NewTlsClientConfig(tls);
  if (!config) return Fail(config.error());
  asio::any_io_executor strand = asio::make_strand(IoContext());
  auto listener = ListenTCP(frontend, strand);
  if (!listener) return Fail(listener.error());
  return std::shared_ptr<Proxy>(
      new TCPSProxy(std::move(*listener), strand, backend, std::move(header), std::move(*config)));
}

}  // namespace gavo::proxy
