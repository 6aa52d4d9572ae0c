// The SAMV decode server simulator: CSamvSim and `cardgate-sim samv`. See samv_sim.h.

#include "samv_sim.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "core/device_frame.h"
#include "sim.h"

namespace {

using boost::asio::ip::tcp;

constexpr size_t kChunkSize = 4096;
// Cap on the chunk record. Beyond it the oldest chunks are dropped, so Chunks() returns at most
// this many, the latest ones.
constexpr size_t kKeptChunks = 4096;
// The keep-alive block: four zero bytes, written through the outbox like any answer.
constexpr uint8_t kZeroBlock[4] = {0, 0, 0, 0};
// Flood mode: what follows a card answer, one block per write. Not a card answer's size.
constexpr size_t kFloodBlockSize = 65536;
constexpr uint8_t kFloodByte = 0xA5;
// Deaf mode: the receive buffer of accepted connections (the kernel doubles it).
constexpr int kDeafReceiveBuffer = 4096;

}  // namespace

// Everything below runs on the simulator's thread, except the counters and the chunk record
// (m_mtxRecord), which tests read from theirs.
struct CSamvSim::Impl {
  // Per-connection state. Every pending handler holds a SessionPtr, so a Session outlives its
  // removal from sessions until its last handler has run.
  struct Session {
    Session(boost::asio::io_context& io, uint32_t unNumber)
        : unId(unNumber), socket(io), keepAliveTimer(io) {}
    uint32_t unId;
    tcp::socket socket;
    boost::asio::steady_timer keepAliveTimer;
    std::string strPeer;
    uint8_t arrBuffer[kChunkSize];
    // Invariant: when not empty, an async_write of the front block is in flight. Send starts a
    // write only when it makes the size 1.
    std::deque<std::vector<uint8_t>> arrOutbox;  // the front is being written
    uint32_t unFrames = 0;                       // frames received on this connection
    uint32_t unCardReads = 0;                    // card reads received on this connection
    // Cleared once, by CloseSession. Every handler checks it first, so nothing is read, written or
    // answered after a close.
    bool bOpen = true;
    bool bFlooding = false;  // Flood mode: filler follows whatever is written
  };
  using SessionPtr = std::shared_ptr<Session>;

  // The acceptor is built on io, which works only because io is declared before acceptor among the
  // members below.
  explicit Impl(const SamvSimOptions& opts) : options(opts), acceptor(io) {}

  // unPort is 0 until Listen reads the bound port back, and events are only raised after that.
  void Event(const std::string& strText) {
    if (options.fnEvent) {
      options.fnEvent("samv " + std::to_string(unPort) + ": " + strText);
    }
  }

  // Runs on the constructing thread, so open, bind and listen failures throw out of the CSamvSim
  // constructor. The sequence is open, then reuse_address except in Refuse mode, then bind, read
  // the port, and listen.
  void Listen() {
    tcp::endpoint endpoint(boost::asio::ip::make_address(options.strBindAddress), options.unPort);
    boost::system::error_code ec;
    (void)acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      throw boost::system::system_error(ec, "open");
    }
    if (options.eMode != SamvSimMode::Refuse) {
      (void)acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    (void)acceptor.bind(endpoint, ec);
    if (ec) {
      throw boost::system::system_error(ec, "bind");
    }
    // With options.unPort 0 the system picks a free port, and this reads it back. Port() and the
    // event prefix report the real number.
    unPort = acceptor.local_endpoint().port();
    if (options.eMode == SamvSimMode::Refuse) {
      // Bound but not listening: connections are refused, and the number stays reserved until
      // the simulator stops (a port given back could go to the next simulator started, which
      // would then answer for this one).
      return;
    }
    if (options.eMode == SamvSimMode::Deaf) {
      // Taken over by accepted connections: a few kilobytes fill them.
      (void)acceptor.set_option(tcp::socket::receive_buffer_size(kDeafReceiveBuffer), ec);
    }
    (void)acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
      throw boost::system::system_error(ec, "listen");
    }
    // Queues the first accept before the simulator thread exists. io.run then has work and does
    // not return at once.
    Accept();
  }

  // Each accept gets a fresh Session with the next id, so a failed accept still uses up an id. The
  // handler re-arms the accept after every completion, errors included. The exception is when
  // stopping: StopAll closes the acceptor, the accept completes aborted, and no new accept is
  // queued, which lets io.run finish.
  void Accept() {
    auto spSession = std::make_shared<Session>(io, ++unNextId);
    acceptor.async_accept(spSession->socket,
                          [this, spSession](const boost::system::error_code& ec) {
                            if (bStopping) {
                              return;
                            }
                            if (!ec) {
                              OnAccepted(spSession);
                            }
                            Accept();
                          });
  }

  // The session enters sessions before the mode is applied. A Close-mode connection therefore
  // counts once in Accepted and once in Closed, leaving OpenConnections unchanged.
  void OnAccepted(const SessionPtr& spSession) {
    boost::system::error_code ec;
    tcp::endpoint peer = spSession->socket.remote_endpoint(ec);
    // An unreadable peer endpoint is logged as "?" rather than failing the accept.
    spSession->strPeer =
        ec ? std::string("?") : peer.address().to_string() + ":" + std::to_string(peer.port());
    (void)spSession->socket.set_option(tcp::no_delay(true), ec);
    unAccepted.fetch_add(1);
    sessions[spSession->unId] = spSession;
    Event("connection " + std::to_string(spSession->unId) + " accepted from " + spSession->strPeer);
    if (options.eMode == SamvSimMode::Close) {
      CloseSession(spSession, "closed at once (close mode)");
      return;
    }
    if (options.eMode == SamvSimMode::KeepAlive) {
      ArmKeepAlive(spSession);
    }
    if (options.eMode == SamvSimMode::Deaf) {
      return;  // never read: what the peer writes stays in the buffers until they are full
    }
    Read(spSession);
  }

  // One read is outstanding per session at a time. The handler handles the chunk, then queues the
  // next read.
  void Read(const SessionPtr& spSession) {
    spSession->socket.async_read_some(
        boost::asio::buffer(spSession->arrBuffer),
        [this, spSession](const boost::system::error_code& ec, size_t unCount) {
          if (!spSession->bOpen) {
            return;
          }
          if (ec) {
            // EOF means the peer shut down its side. Any other error, including the abort from a
            // local close, ends the session with its message.
            CloseSession(spSession, ec == boost::asio::error::eof ? "closed by the peer"
                                                                  : "ended: " + ec.message());
            return;
          }
          OnChunk(spSession, unCount);
          Read(spSession);
        });
  }

  // Each read is handled as it came. A frame split across two reads is never joined, so neither
  // half parses, and two frames in one read are parsed as one.
  void OnChunk(const SessionPtr& spSession, size_t unCount) {
    // The read buffer is reused by the next read, so the chunk is copied out before anything else
    // uses it.
    std::vector<uint8_t> chunk(spSession->arrBuffer, spSession->arrBuffer + unCount);
    unBytes.fetch_add(unCount);
    std::string strWho = "connection " + std::to_string(spSession->unId);

    // A chunk of at least 24 bytes is taken as one frame (as the gateway does).
    bool bFrame = false;
    uint8_t byCommand = 0;
    // Stays zero for chunks that are not frames. Echo does not use the key, and Card and Flood
    // answer only frames.
    uint8_t arrKey[kDeviceKeySize] = {0};
    if (unCount >= 24) {
      // Skips the 4-byte length word and hands the key and the masked body to ParseDeviceFrame.
      std::vector<uint8_t> copy(chunk.begin() + 4, chunk.end());
      uint8_t arrParam[8];
      bFrame = ParseDeviceFrame(copy.data(), copy.size(), &byCommand, arrKey, arrParam, nullptr, 0,
                                nullptr);
    }
    {
      // Test threads read chunks and codes through Chunks() and CommandCodes(), so they are
      // updated only under this lock.
      std::lock_guard<std::mutex> lock(mtxRecord);
      chunks.push_back(chunk);
      if (chunks.size() > kKeptChunks) {
        chunks.pop_front();
      }
      // codes has no cap like chunks: every parsed frame adds its command code.
      if (bFrame) {
        codes.push_back(byCommand);
      }
    }
    if (bFrame) {
      unFrames.fetch_add(1);
      Event(strWho + " frame code " + std::to_string(byCommand) + " (" + std::to_string(unCount) +
            " bytes)");
      // Counts only frames on this connection. For example, with unCloseAfterFrames 3, frames 1
      // and 2 are handled and the third closes the connection before any answer or echo. Chunks
      // that are not frames do not count.
      if (options.unCloseAfterFrames != 0 && ++spSession->unFrames >= options.unCloseAfterFrames) {
        CloseSession(spSession, "closed unanswered after " +
                                    std::to_string(options.unCloseAfterFrames) + " frames");
        return;
      }
    } else {
      Event(strWho + " chunk of " + std::to_string(unCount) + " bytes (no frame)");
    }

    switch (options.eMode) {
      // Echo writes back every chunk, frame or not, byte for byte.
      case SamvSimMode::Echo:
      case SamvSimMode::KeepAlive:
        Send(spSession, chunk, "echo");
        break;
      case SamvSimMode::Card:
      case SamvSimMode::Flood:
        if (!bFrame) {
          break;  // nothing to answer: not a frame
        }
        if (IsCardReadCommand(byCommand)) {
          // The per-connection counter moves only when a limit is set. With 2, the first two card
          // reads are answered, later ones are logged and dropped, and acknowledgements of other
          // frames still go out.
          if (options.unCardReadsAnswered != 0 &&
              ++spSession->unCardReads > options.unCardReadsAnswered) {
            Event(strWho + " card read left unanswered");
            break;
          }
          AnswerCard(spSession, byCommand, arrKey);
        } else {
          unAnswers.fetch_add(1);
          Send(spSession, BuildSamvAck(byCommand, arrKey), "acknowledgement");
        }
        break;
      case SamvSimMode::Silent:
      case SamvSimMode::Refuse:
      case SamvSimMode::Close:
      case SamvSimMode::Deaf:
        break;
    }
  }

  // The blocks are built now, with this request's key and command, so a delayed answer still
  // carries them. Each delayed request has its own timer started at arrival, so answers leave in
  // arrival order.
  void AnswerCard(const SessionPtr& spSession, uint8_t byCommand, const uint8_t* pKey) {
    std::vector<std::vector<uint8_t>> blocks =
        BuildCardAnswers(options.eCardKind, options.stCard, pKey, byCommand);
    if (options.unAnswerDelayMs == 0) {
      SendCardAnswer(spSession, std::move(blocks));
      return;
    }
    // A slow module: the answer comes after a pause (later requests queue behind it).
    auto spTimer = std::make_shared<boost::asio::steady_timer>(
        io, std::chrono::milliseconds(options.unAnswerDelayMs));
    // The timer shared_ptr is captured by the handler, which keeps the timer alive until it fires.
    // The blocks are copied into the handler.
    spTimer->async_wait([this, spSession, spTimer, blocks](const boost::system::error_code& ec) {
      // An error here is the timer's cancellation. A stopped simulator or a closed session gets no
      // answer.
      if (ec || bStopping || !spSession->bOpen) {
        return;
      }
      SendCardAnswer(spSession, blocks);
    });
  }

  // Counts one answer per block written, so a two-block fingerprint answer adds 2 to AnswersSent.
  void SendCardAnswer(const SessionPtr& spSession, std::vector<std::vector<uint8_t>> blocks) {
    unAnswers.fetch_add(1);
    Send(spSession, blocks[0], "card answer");
    // Filler starts once per session, queued behind the first card answer so that answer goes out
    // whole first. WriteFront then refills the outbox forever, and later answers are written after
    // the filler block in flight.
    if (options.eMode == SamvSimMode::Flood && !spSession->bFlooding) {
      spSession->bFlooding = true;
      Send(spSession, std::vector<uint8_t>(kFloodBlockSize, kFloodByte), "filler");
    }
    if (blocks.size() < 2) {
      return;
    }
    // The second block (a fingerprint's second part) is written after a pause, so that it arrives as a read of its
    // own (the gateway classifies answers by the size of each read).
    auto spTimer = std::make_shared<boost::asio::steady_timer>(
        io, std::chrono::milliseconds(options.unPart2DelayMs));
    // Copied so the timer handler owns the second block after blocks goes out of scope.
    std::vector<uint8_t> part2 = blocks[1];
    spTimer->async_wait([this, spSession, spTimer, part2](const boost::system::error_code& ec) {
      if (ec || bStopping || !spSession->bOpen) {
        return;
      }
      unAnswers.fetch_add(1);
      Send(spSession, part2, "card answer part 2");
    });
  }

  // Re-arms itself after each block. CloseSession cancels this timer, and the aborted wait ends
  // the cycle. Blocks go through the outbox, so they never cut into a write in progress.
  void ArmKeepAlive(const SessionPtr& spSession) {
    spSession->keepAliveTimer.expires_after(std::chrono::milliseconds(options.unKeepAliveMs));
    spSession->keepAliveTimer.async_wait([this, spSession](const boost::system::error_code& ec) {
      if (ec || bStopping || !spSession->bOpen) {
        return;
      }
      unKeepAlives.fetch_add(1);
      Send(spSession, std::vector<uint8_t>(kZeroBlock, kZeroBlock + 4), "keep-alive");
      ArmKeepAlive(spSession);
    });
  }

  // Logs "sent" when the block is queued, not when the write completes. The block is moved into
  // the outbox, which keeps its bytes alive for the asynchronous write.
  void Send(const SessionPtr& spSession, std::vector<uint8_t> block, const char* szWhat) {
    Event("connection " + std::to_string(spSession->unId) + " " + szWhat + " sent, " +
          std::to_string(block.size()) + " bytes");
    spSession->arrOutbox.push_back(std::move(block));
    // A size above 1 means a write is already in flight, and its completion handler will write
    // this block. Starting a second async_write on the socket could interleave the bytes of two
    // blocks.
    if (spSession->arrOutbox.size() == 1) {
      WriteFront(spSession);
    }
  }

  // The buffer points into the front element. deque::push_back at the back leaves references to
  // existing elements valid, so the front stays put until the handler pops it.
  void WriteFront(const SessionPtr& spSession) {
    boost::asio::async_write(spSession->socket, boost::asio::buffer(spSession->arrOutbox.front()),
                             [this, spSession](const boost::system::error_code& ec, size_t) {
                               if (!spSession->bOpen) {
                                 return;
                               }
                               if (ec) {
                                 CloseSession(spSession, "write failed: " + ec.message());
                                 return;
                               }
                               spSession->arrOutbox.pop_front();
                               // Flood mode: an empty outbox gets another filler block, so writing
                               // stops only when the peer stops reading or the session closes.
                               if (spSession->arrOutbox.empty() && spSession->bFlooding) {
                                 spSession->arrOutbox.emplace_back(kFloodBlockSize, kFloodByte);
                               }
                               if (!spSession->arrOutbox.empty()) {
                                 WriteFront(spSession);
                               }
                             });
  }

  // Idempotent through bOpen. Shutting down and closing the socket aborts the pending read and
  // write, and the keep-alive timer is cancelled. Delayed-answer timers are not cancelled, but
  // their handlers see bOpen false. Erasing the map entry frees the Session once the last pending
  // handler holding it has run.
  void CloseSession(const SessionPtr& spSession, const std::string& strWhy) {
    if (!spSession->bOpen) {
      return;
    }
    spSession->bOpen = false;
    boost::system::error_code ec;
    (void)spSession->socket.shutdown(tcp::socket::shutdown_both, ec);
    (void)spSession->socket.close(ec);
    (void)spSession->keepAliveTimer.cancel(ec);
    unClosed.fetch_add(1);
    sessions.erase(spSession->unId);
    Event("connection " + std::to_string(spSession->unId) + " " + strWhy);
  }

  // Runs on the simulator thread, posted by Stop. sessions is copied first because CloseSession
  // erases from it during the loop. io.run returns after the aborted handlers run and any pending
  // answer or part-2 timers expire.
  void StopAll() {
    bStopping = true;
    boost::system::error_code ec;
    (void)acceptor.close(ec);
    std::map<uint32_t, SessionPtr> open = sessions;
    for (auto& entry : open) {
      CloseSession(entry.second, "closed (simulator stopping)");
    }
  }

  SamvSimOptions options;
  boost::asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thr;
  uint16_t unPort = 0;
  // A plain bool is enough because only the simulator thread reads or writes it, unlike the
  // atomics below that test threads read.
  bool bStopping = false;                   // simulator thread only
  uint32_t unNextId = 0;                    // simulator thread only
  std::map<uint32_t, SessionPtr> sessions;  // simulator thread only
  std::atomic<uint32_t> unAccepted{0};
  std::atomic<uint32_t> unClosed{0};
  std::atomic<uint32_t> unFrames{0};
  std::atomic<uint32_t> unAnswers{0};
  std::atomic<uint32_t> unKeepAlives{0};
  std::atomic<uint64_t> unBytes{0};
  // Mutable so the const getters Chunks and CommandCodes can lock it.
  mutable std::mutex mtxRecord;  // guards chunks and codes
  std::deque<std::vector<uint8_t>> chunks;
  std::vector<uint8_t> codes;
};

// unPort is set by Listen before the thread starts and never changes, so Port() reads it from any
// thread without a lock. If Listen throws, no thread is started and m_upImpl frees the Impl.
CSamvSim::CSamvSim(const SamvSimOptions& options) : m_upImpl(new Impl(options)) {
  m_upImpl->Listen();
  Impl* pImpl = m_upImpl.get();
  // Joined by Stop. Runs until the listener and every connection are closed.
  pImpl->thr = std::thread([pImpl]() {
    try {
      // An exception out of a handler ends io.run and the thread after the message below. Stop
      // still joins it.
      pImpl->io.run();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "samv simulator: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "samv simulator: unknown error\n");
    }
  });
}

CSamvSim::~CSamvSim() {
  Stop();
}

// A joined thread is not joinable, so a second call returns here. StopAll is posted rather than
// called, so the sessions are touched only by the simulator thread.
void CSamvSim::Stop() {
  if (!m_upImpl->thr.joinable()) {
    return;
  }
  Impl* pImpl = m_upImpl.get();
  boost::asio::post(pImpl->io, [pImpl]() { pImpl->StopAll(); });
  pImpl->thr.join();
}

uint16_t CSamvSim::Port() const {
  return m_upImpl->unPort;
}
uint32_t CSamvSim::Accepted() const {
  return m_upImpl->unAccepted.load();
}
uint32_t CSamvSim::Closed() const {
  return m_upImpl->unClosed.load();
}
// Both counters are loaded separately while the simulator may still be accepting or closing.
uint32_t CSamvSim::OpenConnections() const {
  return Accepted() - Closed();
}
uint32_t CSamvSim::FramesReceived() const {
  return m_upImpl->unFrames.load();
}
uint32_t CSamvSim::AnswersSent() const {
  return m_upImpl->unAnswers.load();
}
uint32_t CSamvSim::KeepAlivesSent() const {
  return m_upImpl->unKeepAlives.load();
}
uint64_t CSamvSim::BytesReceived() const {
  return m_upImpl->unBytes.load();
}

// Returns a copy taken under the lock, a snapshot that later chunks do not change.
std::vector<std::vector<uint8_t>> CSamvSim::Chunks() const {
  std::lock_guard<std::mutex> lock(m_upImpl->mtxRecord);
  return std::vector<std::vector<uint8_t>>(m_upImpl->chunks.begin(), m_upImpl->chunks.end());
}

std::vector<uint8_t> CSamvSim::CommandCodes() const {
  std::lock_guard<std::mutex> lock(m_upImpl->mtxRecord);
  return m_upImpl->codes;
}

// ---------------------------------------------------------------------------------------------
// cardgate-sim samv

namespace {

void SamvUsage(FILE* out) {
  std::fprintf(
      out,
      "usage: cardgate-sim samv --port P [--port P2 ...] [--mode MODE] [options]\n"
      "Stands in for SAMV decode servers: one TCP listener per --port, each a server of its own.\n"
      "Prints one line per event and runs until SIGINT or SIGTERM.\n"
      "\n"
      "  --port P            TCP port to serve (0: any free port, printed at start); repeatable\n"
      "  --bind ADDR         address to listen on (default 0.0.0.0)\n"
      "  --mode MODE         echo (default): every chunk is written back\n"
      "                      card: card-read frames (codes 1 9 14 59 71 78) get a card answer,\n"
      "                            other frames a 20-byte acknowledgement\n"
      "                      keepalive: a block of four zero bytes periodically, and echo\n"
      "                      refuse: nothing listens (connections are refused)\n"
      "                      close: accept and close at once\n"
      "                      silent: accept and read, never answer\n"
      "                      flood: as card, but a card answer is followed by filler bytes\n"
      "                            without end, as fast as the peer reads them\n"
      "                      deaf: accept, never read (writes to it stall)\n"
      "  --keepalive-ms N    keepalive mode: interval of the zero block (default 1000)\n"
      "  --card-kind KIND    card mode answer: text (288 bytes, default), photo (1311),\n"
      "                      fingerprint (1313, then 1041 after a pause), fingerprint-part1 "
      "(1313),\n"
      "                      photo-stray-part2 (1311, then a 1041 that belongs to none)\n"
      "  --part2-delay-ms N  pause before the second fingerprint part (default 50)\n"
      "  --answer-delay-ms N card and flood modes: pause before each card answer (default 0)\n"
      "  --close-after-frames N\n"
      "                      hang up: close a connection, unanswered, on its Nth frame (0: never)\n"
      "  --card-file FILE    card fields as key=value lines (keys as the options below)\n"
      "  --photo FILE        the 1024-byte photo (default: a fixed pattern)\n"
      "  --name TEXT --gender TEXT --nation TEXT --birth TEXT --address TEXT --cert-no TEXT\n"
      "  --org TEXT --eff TEXT --exp TEXT --pass-num TEXT --sign-count TEXT --cert-type TEXT\n"
      "                      card fields, UTF-8 (sent as UCS-2); later options override earlier\n"
      "                      ones and the card file\n"
      "  --help              this text\n");
}

// Parses a plain decimal integer into *pValue, leaving it untouched on failure. A leading sign is
// rejected up front, since strtoul would accept "-1" by wrapping it. Trailing characters, range
// errors and values above unMax also fail. For example, "70000" with unMax 65535 fails, and so
// does "12x".
bool ParseNumber(const char* szText, unsigned long unMax, unsigned long* pValue) {
  if (szText == nullptr || *szText == '\0' || *szText == '-' || *szText == '+') {
    return false;
  }
  errno = 0;
  char* pEnd = nullptr;
  unsigned long unValue = std::strtoul(szText, &pEnd, 10);
  if (errno != 0 || *pEnd != '\0' || unValue > unMax) {
    return false;
  }
  *pValue = unValue;
  return true;
}

// Exit status 2 marks a bad command line, as distinct from 1 for a port that cannot be served.
int BadArgument(const std::string& strText) {
  std::fprintf(stderr, "cardgate-sim samv: %s (try --help)\n", strText.c_str());
  return 2;
}

// Several simulator threads call PrintLine through fnEvent at once, so each line is written and
// flushed whole under this lock.
std::mutex g_mtxOutput;  // one whole line at a time on standard output

void PrintLine(const std::string& strLine) {
  std::lock_guard<std::mutex> lock(g_mtxOutput);
  std::fprintf(stdout, "%s\n", strLine.c_str());
  std::fflush(stdout);
}

}  // namespace

// Parses the options into one SamvSimOptions that every port shares, starts one CSamvSim per
// --port, and waits for SIGINT or SIGTERM. Options may come in any order. Card fields apply in
// order, so a later one overrides an earlier field or card file.
int RunSamvSim(int argc, char** argv) {
  SamvSimOptions options;
  options.strBindAddress = "0.0.0.0";
  std::vector<uint16_t> arrPorts;
  for (int i = 1; i < argc; ++i) {
    std::string strArg = argv[i];
    if (strArg == "--help" || strArg == "-h") {
      SamvUsage(stdout);
      return 0;
    }
    // Only --help and -h stand alone. Any other argument must be a --key followed by a value.
    if (strArg.compare(0, 2, "--") != 0) {
      return BadArgument("unexpected argument '" + strArg + "'");
    }
    if (i + 1 >= argc) {
      return BadArgument(strArg + " needs a value");
    }
    const char* szValue = argv[++i];
    std::string strKey = strArg.substr(2);
    std::string strError;
    unsigned long unNumber = 0;
    if (strKey == "port") {
      if (!ParseNumber(szValue, 65535, &unNumber)) {
        return BadArgument(std::string("bad port '") + szValue + "'");
      }
      arrPorts.push_back(static_cast<uint16_t>(unNumber));
    } else if (strKey == "bind") {
      boost::system::error_code ec;
      (void)boost::asio::ip::make_address(szValue, ec);
      if (ec) {
        return BadArgument(std::string("bad address '") + szValue + "'");
      }
      options.strBindAddress = szValue;
    } else if (strKey == "mode") {
      if (!ParseSamvSimMode(szValue, &options.eMode)) {
        return BadArgument(std::string("unknown mode '") + szValue + "'");
      }
    } else if (strKey == "card-kind") {
      if (!ParseSamvCardKind(szValue, &options.eCardKind)) {
        return BadArgument(std::string("unknown card kind '") + szValue + "'");
      }
    } else if (strKey == "keepalive-ms" || strKey == "part2-delay-ms" ||
               strKey == "answer-delay-ms") {
      // Delays are capped at 3600000 ms, one hour. A zero keep-alive interval is rejected because
      // the timer would re-arm with no pause.
      if (!ParseNumber(szValue, 3600000, &unNumber) ||
          (strKey == "keepalive-ms" && unNumber == 0)) {
        return BadArgument("bad " + strArg + " '" + szValue + "'");
      }
      (strKey == "keepalive-ms"      ? options.unKeepAliveMs
       : strKey == "part2-delay-ms" ? options.unPart2DelayMs
                                    : options.unAnswerDelayMs) = static_cast<uint32_t>(unNumber);
    } else if (strKey == "close-after-frames") {
      if (!ParseNumber(szValue, 1000000, &unNumber)) {
        return BadArgument("bad " + strArg + " '" + szValue + "'");
      }
      options.unCloseAfterFrames = static_cast<uint32_t>(unNumber);
    } else if (strKey == "card-file") {
      if (!LoadSamvCardFile(szValue, &options.stCard, &strError)) {
        return BadArgument(strError);
      }
    } else if (strKey == "photo") {
      if (!LoadSamvPhotoFile(szValue, &options.stCard, &strError)) {
        return BadArgument(strError);
      }
    } else if (!SetSamvCardField(&options.stCard, strKey, szValue, &strError)) {
      return BadArgument(strError.compare(0, 7, "unknown") == 0 ? "unknown option '" + strArg + "'"
                                                                : strError);
    }
  }
  if (arrPorts.empty()) {
    return BadArgument("at least one --port is needed");
  }

  // SIGINT and SIGTERM are taken by sigwait below; blocked before any thread starts, so that
  // every simulator thread inherits the mask and none of them is interrupted.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked on the main thread before any CSamvSim exists, so each simulator thread starts with
  // the mask.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Every simulator prints through PrintLine, serialised by g_mtxOutput.
  options.fnEvent = PrintLine;
  std::vector<std::unique_ptr<CSamvSim>> sims;
  for (uint16_t unPort : arrPorts) {
    options.unPort = unPort;
    try {
      // On failure, returning destroys sims, whose destructors stop the simulators already
      // started. Ports named twice fail here once the first has bound the number.
      sims.emplace_back(new CSamvSim(options));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "cardgate-sim samv: port %u: %s\n", unPort, e.what());
      return 1;
    }
    const CSamvSim& sim = *sims.back();
    std::string strLine = "samv " + std::to_string(sim.Port()) + ": ";
    if (options.eMode == SamvSimMode::Refuse) {
      strLine += "refusing (nothing listens on " + options.strBindAddress + ":" +
                 std::to_string(sim.Port()) + ")";
    } else {
      strLine += "listening on " + options.strBindAddress + ":" + std::to_string(sim.Port()) +
                 ", mode " + SamvSimModeName(options.eMode);
      if (options.eMode == SamvSimMode::Card || options.eMode == SamvSimMode::Flood) {
        strLine += ", card kind " + std::string(SamvCardKindName(options.eCardKind));
      }
    }
    PrintLine(strLine);
  }

  int nSignal = 0;
  // Blocks until SIGINT or SIGTERM arrives. Both are blocked, so neither ends the process.
  sigwait(&signals, &nSignal);
  PrintLine(std::string("samv: stopping on ") + (nSignal == SIGINT ? "SIGINT" : "SIGTERM"));
  // Stops the simulators one by one, each joining its thread, before the exit status 0 is
  // returned.
  for (auto& upSim : sims) {
    upSim->Stop();
  }
  return 0;
}
