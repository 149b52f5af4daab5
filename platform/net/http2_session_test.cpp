/*
 * Drives Http2Session, the server side of an HTTP/2 connection, against nghttp2's own client
 * session and against hand-built frame bytes, all in memory. The fixture's Start builds the
 * session with an event set that records everything into seen_, and a clock that reads now_.
 * Exchange carries Client::Output into Receive and the bytes from Pull back into Client::Input
 * until neither side has more. Requests are checked in the HTTP/1.1-style text the session gives
 * its owner, answers go in as HTTP/1.1 heads with a body or file slices, and their outcome returns
 * as a SendResult. The later cases build byte sequences nghttp2 would never produce with Frame,
 * Encoder and Literal, and read the server's reply back through Frames and GoAwayCode.
 */
#include "platform/net/http2_session.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/files.h"
#include "platform/net/http2_messages.h"
#include "tests/support/temp_dir.h"

namespace zelmor::platform {
namespace {

using Fields = std::vector<Http2Field>;
using StreamId = Http2Session::StreamId;

// Rounds of passing bytes between client and server before a test gives up:
// far more than any exchange here needs.
constexpr int kMaxRounds = 10000;

// ------------------------------------------------------------ a real client

// nghttp2's own client session, in memory: what a browser would send and
// what it makes of the answers.
class Client {
 public:
  struct Options {
    // Sent as this client's SETTINGS_INITIAL_WINDOW_SIZE, the per-stream window the server may
    // send DATA into; 0 lets the server's HEADERS through but no DATA until the test submits a
    // WINDOW_UPDATE.
    uint32_t stream_window = 65535;
    bool manual_window = false;  // the test gives window back by Consume
  };
  // Everything seen for one stream id, filled in by the static callbacks below; stream 0 briefly
  // gets an entry while connection frames are handled and loses it again.
  struct Response {
    int status = 0;
    Fields fields;
    std::vector<int> interim;  // 1xx statuses before the answer
    std::string body;
    int data_frames = 0;
    bool head_ended_stream = false;  // the answer's HEADERS had END_STREAM
    // Set by END_STREAM on either the answer's HEADERS or a later DATA frame.
    bool ended = false;
    bool reset = false;  // RST_STREAM came
    uint32_t reset_code = 0;
    // Set by nghttp2's stream-close callback, with close_code the error code it reports, e.g.
    // REFUSED_STREAM for a request the server did not take after its GOAWAY.
    bool closed = false;
    uint32_t close_code = 0;
  };

  Client() : Client(Options{}) {}
  // The SETTINGS is only queued here; it leaves with the first Output, together with the client
  // preface and ahead of any request the test submits.
  explicit Client(Options options) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Client::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Client::OnFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Client::OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Client::OnClose);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Without this option nghttp2 returns window as soon as it has read data; with it only Consume
    // returns window, so the test decides how fast the server may send.
    if (options.manual_window) nghttp2_option_set_no_auto_window_update(option, 1);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options.stream_window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Client() { nghttp2_session_del(session_); }

  // Submits a request; with a body it is sent as the windows allow.
  int32_t Request(const Fields& fields, std::optional<std::string> body = std::nullopt) {
    std::vector<nghttp2_nv> nv = Nv(fields);
    nghttp2_data_provider provider{};
    provider.read_callback = &Client::ReadBody;
    // Without a body the request's HEADERS carry END_STREAM; with one, ReadBody supplies the DATA
    // frames. ReadBody only runs from Output, so saving the body after the submit is still in
    // time.
    const int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(),
                                              body ? &provider : nullptr, nullptr);
    // The pair's second member counts bytes already handed to nghttp2, starting at 0.
    if (body) bodies_[id] = {std::move(*body), 0};
    return id;
  }
  int32_t Get(const std::string& path, Fields more = {}) {
    return Request(Head("GET", path, more));
  }
  // Pseudo-fields come first, as HTTP/2 requires, then the extra fields in the order given; the
  // tests show the server turning :authority into Host.
  static Fields Head(const std::string& method, const std::string& path, Fields more = {}) {
    Fields fields = {
        {":method", method}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
    fields.insert(fields.end(), more.begin(), more.end());
    return fields;
  }

  // Collects everything nghttp2 has queued; mem_send returns 0 when nothing is left and a negative
  // error code otherwise, and both end the loop.
  std::string Output() {
    std::string out;
    const uint8_t* data = nullptr;
    for (ssize_t n; (n = nghttp2_session_mem_send(session_, &data)) > 0;)
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    return out;
  }
  void Input(std::string_view bytes) {
    const ssize_t n = nghttp2_session_mem_recv(
        session_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // nghttp2 consumes every byte unless it hits a fatal error, so a shorter count means the
    // client rejected what the server sent.
    EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(static_cast<int>(n));
  }
  // Gives back window for `bytes` of what `stream` brought (manual_window).
  void Consume(int32_t stream, std::size_t bytes) {
    nghttp2_session_consume(session_, stream, bytes);
  }

  nghttp2_session* session() { return session_; }
  // Keyed by stream id; operator[] in the callbacks creates an entry the first time a stream is
  // seen.
  std::map<int32_t, Response> responses;
  bool goaway = false;
  uint32_t goaway_code = 0;
  // -1 until a GOAWAY arrives; then the highest stream id the server says it took.
  int32_t goaway_last = -1;

 private:
  // Each nv entry points into the Http2Field strings, so the fields must still exist when nghttp2
  // is handed the array; const_cast only matches nghttp2's non-const pointer type.
  static std::vector<nghttp2_nv> Nv(const Fields& fields) {
    std::vector<nghttp2_nv> nv;
    for (const Http2Field& f : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                    f.value.size(), NGHTTP2_NV_FLAG_NONE});
    return nv;
  }
  // user is the Client pointer given to nghttp2_session_client_new2.
  static Client& Of(void* user) { return *static_cast<Client*>(user); }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      std::size_t name_length, const uint8_t* value, std::size_t value_length,
                      uint8_t, void* user) {
    // Fields pile up per stream until the whole HEADERS frame has arrived; OnFrame then takes them
    // as one block.
    Of(user).block_[frame->hd.stream_id].push_back(
        {std::string(reinterpret_cast<const char*>(name), name_length),
         std::string(reinterpret_cast<const char*>(value), value_length)});
    return 0;
  }
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Client& self = Of(user);
    // This entry is created even for connection frames on stream 0; the GOAWAY and default
    // branches erase it again so responses holds only real streams.
    Response& r = self.responses[frame->hd.stream_id];
    const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
    switch (frame->hd.type) {
      case NGHTTP2_HEADERS: {
        // Moving the block out and erasing its key means a later HEADERS on the same stream, such
        // as the final answer after a 100, starts with an empty list.
        Fields block = std::move(self.block_[frame->hd.stream_id]);
        self.block_.erase(frame->hd.stream_id);
        // Only a response head leads with :status; any other block, such as trailers, leaves the
        // response as it was.
        if (block.empty() || block[0].name != ":status") break;
        const int status = std::stoi(block[0].value);
        // A 1xx head is interim: e.g. a 100 Continue goes into interim, and the real answer on the
        // same stream still fills status and fields afterwards.
        if (status < 200) {
          r.interim.push_back(status);
          break;
        }
        r.status = status;
        // Skips :status itself, so fields hold only what the server carried over from the HTTP/1.1
        // head.
        r.fields.assign(block.begin() + 1, block.end());
        r.head_ended_stream = end;
        if (end) r.ended = true;
        break;
      }
      case NGHTTP2_DATA:
        ++r.data_frames;
        if (end) r.ended = true;
        break;
      case NGHTTP2_RST_STREAM:
        r.reset = true;
        r.reset_code = frame->rst_stream.error_code;
        break;
      case NGHTTP2_GOAWAY:
        // r refers to the stream-0 entry made above and is not touched after this erase.
        self.responses.erase(0);
        self.goaway = true;
        self.goaway_code = frame->goaway.error_code;
        self.goaway_last = frame->goaway.last_stream_id;
        break;
      default:
        if (frame->hd.stream_id == 0) self.responses.erase(0);
        break;
    }
    return 0;
  }
  static int OnData(nghttp2_session*, uint8_t, int32_t stream, const uint8_t* data,
                    std::size_t length, void* user) {
    Of(user).responses[stream].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t stream, uint32_t code, void* user) {
    Response& r = Of(user).responses[stream];
    r.closed = true;
    r.close_code = code;
    return 0;
  }
  // Hands out the saved body in order and sets EOF once every byte is out. An empty body gives 0
  // bytes with EOF at once, which becomes one empty DATA frame that ends the stream.
  static ssize_t ReadBody(nghttp2_session*, int32_t stream, uint8_t* buffer, std::size_t length,
                          uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& [body, next] = Of(user).bodies_[stream];
    // length is what nghttp2 allows for this one frame, bounded by the frame size and the windows;
    // e.g. 300 KiB leaves in many pieces, each resuming at next.
    const std::size_t n = std::min(length, body.size() - next);
    std::memcpy(buffer, body.data() + next, n);
    next += n;
    if (next == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  // Header fields of a HEADERS frame still being received, per stream.
  std::map<int32_t, Fields> block_;
  // Request bodies still to be sent: the text and how much of it has been read so far.
  std::map<int32_t, std::pair<std::string, std::size_t>> bodies_;
};

// ------------------------------------------------------------ raw frames

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Builds one HTTP/2 frame: a 24-bit big-endian payload length, the type, the flags and a 31-bit
// stream id, then the payload. Nothing checks the payload against any size limit, so tests can
// build frames nghttp2 would refuse to send.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  std::string frame = {static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length),       static_cast<char>(type),
                       static_cast<char>(flags),        static_cast<char>(stream >> 24),
                       static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                       static_cast<char>(stream)};
  return frame + std::string(payload);
}
// An empty SETTINGS that is neither an ACK nor a change; each one still counts toward the server's
// SETTINGS limit in the flood cases.
std::string Settings() { return Frame(NGHTTP2_SETTINGS, 0, 0, ""); }
// A PING must carry exactly 8 bytes of opaque data.
std::string Ping() { return Frame(NGHTTP2_PING, 0, 0, std::string(8, 'p')); }
std::string Reset(uint32_t stream) {
  // RST_STREAM's payload is a single 32-bit error code.
  return Frame(NGHTTP2_RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
}

// An HPACK integer with an `prefix`-bit prefix whose first byte has `high`.
std::string HpackInteger(uint8_t high, int prefix, std::size_t value) {
  // Values below 2^prefix - 1 fit in the first byte. Otherwise the prefix bits are all ones and
  // the remainder follows 7 bits at a time, low bits first, every byte but the last with its top
  // bit set. E.g. prefix 7, value 200: limit 127, so 0x7f then 73; value 127 itself takes two
  // bytes, 0x7f and 0.
  const std::size_t limit = (1u << prefix) - 1;
  if (value < limit) return std::string(1, static_cast<char>(high | value));
  std::string out(1, static_cast<char>(high | limit));
  value -= limit;
  while (value >= 128) {
    out += static_cast<char>((value % 128) | 0x80);
    value /= 128;
  }
  return out + static_cast<char>(value);
}
// A literal field with a new name, plain strings: `indexed` adds it to the
// dynamic table. `value_bytes` of the value are given, of `value_length`.
std::string Literal(std::string_view name, std::size_t value_length, bool indexed = false,
                    std::size_t value_bytes = std::string::npos) {
  // 0x40 marks a literal with incremental indexing, which the decoder stores in its dynamic table;
  // 0x00 is a literal without indexing.
  std::string out(1, static_cast<char>(indexed ? 0x40 : 0x00));
  // Both lengths have their top bit clear, so neither string is Huffman-coded. E.g. a value of
  // 60000 takes four bytes: 0x7f, then 97|0x80, 83|0x80 and 3, since 127 + 97 + 83*128 + 3*16384 =
  // 60000.
  out += HpackInteger(0, 7, name.size()) + std::string(name);
  out += HpackInteger(0, 7, value_length);
  // With value_bytes below value_length the field is cut short, its length promising more bytes
  // than follow.
  return out + std::string(std::min(value_bytes, value_length), 'v');
}

// Encodes header lists as a client would, with one dynamic table.
class Encoder {
 public:
  // 4096 is HPACK's default dynamic table size.
  Encoder() { nghttp2_hd_deflate_new(&deflater_, 4096); }
  ~Encoder() { nghttp2_hd_deflate_del(deflater_); }
  // One Encoder keeps its dynamic table across calls, as a connection would, so its blocks must
  // reach the server in the order they were made.
  std::string Block(const Fields& fields) {
    std::vector<nghttp2_nv> nv;
    for (const Http2Field& f : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                    f.value.size(), NGHTTP2_NV_FLAG_NONE});
    // deflate_bound gives the most bytes the block can take, so the buffer is sized once and then
    // shrunk to what was written.
    std::string out(nghttp2_hd_deflate_bound(deflater_, nv.data(), nv.size()), '\0');
    const ssize_t n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<uint8_t*>(out.data()),
                                            out.size(), nv.data(), nv.size());
    // A negative result is an error and leaves the block empty.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  }
  // A GET of "/" on `stream` that ends the stream.
  std::string Get(uint32_t stream) {
    // END_HEADERS says no CONTINUATION follows this HEADERS frame.
    return Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, stream,
                 Block(Client::Head("GET", "/")));
  }

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

// One frame parsed back out of the server's bytes by Frames.
struct RawFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;
  std::string payload;
};

// Splits bytes into whole frames in order, for checking what the server sent without a full
// client.
std::vector<RawFrame> Frames(std::string_view bytes) {
  std::vector<RawFrame> frames;
  auto byte = [&](std::size_t i) { return static_cast<uint8_t>(bytes[i]); };
  while (bytes.size() >= 9) {
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    // A frame not yet complete is left out rather than reported, so output cut off at a Pull limit
    // parses up to the cut.
    if (bytes.size() < 9 + length) break;
    frames.push_back({byte(3), byte(4),
                      ((byte(5) & 0x7fu) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8),
                      std::string(bytes.substr(9, length))});
    bytes.remove_prefix(9 + length);
  }
  return frames;
}

// Reads four bytes as a big-endian 32-bit number; the caller must supply at least four.
uint32_t Word(std::string_view bytes) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// The error code of the server's GOAWAY, nullopt when it sent none.
std::optional<uint32_t> GoAwayCode(std::string_view bytes) {
  for (const RawFrame& frame : Frames(bytes))
    if (frame.type == NGHTTP2_GOAWAY) return Word(std::string_view(frame.payload).substr(4));
  return std::nullopt;
}

// ------------------------------------------------------------ the fixture

class Http2SessionTest : public ::testing::Test {
 protected:
  // What the session reported.
  struct Seen {
    // Stream ids in the order the session opened them.
    std::vector<StreamId> opened;
    // Each stream's request as the owner got it: the translated head, then the body, joined over
    // every arrived event.
    std::map<StreamId, std::string> bytes;
    std::set<StreamId> ended;
    std::vector<StreamId> closed;
    // Reasons given with the connection's ending event; the tests expect at most one per session.
    std::vector<std::string> endings;
  };

  void SetUp() override { Start(); }

  // Replaces the session and forgets what the old one reported, so a test looping over cases gets
  // a fresh connection each time. SetUp calls it with the default max_header_bytes of 0.
  void Start(std::size_t max_header_bytes = 0) {
    seen_ = Seen();
    Http2Session::Events events;
    events.opened = [this](StreamId s) {
      seen_.opened.push_back(s);
      // Pausing inside opened, before any body arrives, lets a test see how much body still comes
      // in while the stream is paused.
      if (pause_on_open_) server_->Pause(s);
    };
    events.arrived = [this](StreamId s, std::string bytes) {
      const std::size_t n = bytes.size();
      seen_.bytes[s] += bytes;
      // Reporting the bytes as consumed at once is what lets the session give window back; with
      // consume_ false the test does that itself.
      if (consume_) server_->Consumed(s, n);
    };
    events.ended = [this](StreamId s) { seen_.ended.insert(s); };
    events.closed = [this](StreamId s) { seen_.closed.push_back(s); };
    events.ending = [this](const std::string& reason) { seen_.endings.push_back(reason); };
    // The clock is read through a lambda, so moving now_ moves the session's time without any
    // sleep.
    server_ = std::make_unique<Http2Session>(std::move(events), max_header_bytes,
                                             [this] { return now_; });
  }

  // Everything the server has to send now.
  std::string PullAll() {
    std::string out;
    // Each call may add up to 4096 more bytes; the loop ends when Pull returns 0, meaning nothing
    // more is ready to send.
    while (server_->Pull(out, out.size() + 4096) > 0) {
    }
    return out;
  }

  // Passes bytes both ways until neither side has more.
  void Exchange(Client& client) {
    // Each round sends what the client has, then gives the client everything the server produced;
    // acks and window updates keep the rounds going, and a round with traffic neither way ends the
    // loop.
    for (int round = 0; round < kMaxRounds; ++round) {
      const std::string in = client.Output();
      if (!in.empty()) server_->Receive(in);
      const std::string out = PullAll();
      if (!out.empty()) client.Input(out);
      if (in.empty() && out.empty()) return;
    }
    ADD_FAILURE() << "the exchange did not settle";
  }

  // Answers `stream`; the result lands in `result` when given.
  void Answer(StreamId stream, std::string head, std::string body = "",
              std::optional<SendResult>* result = nullptr) {
    // Sends an answer with a body text and no file. The callback fires once the session has
    // finished or given up on the answer, and leaves result untouched when none is given.
    Outgoing outgoing;
    outgoing.head = std::move(head);
    outgoing.body = std::move(body);
    server_->Answer(stream, std::move(outgoing), [result](const SendResult& r) {
      if (result) *result = r;
    });
  }

  // Starts far above zero, so the watcher-thread test can check that LastProgress never reads
  // below this.
  int64_t now_ = 1'000'000;
  bool consume_ = true;  // the owner takes every arrival in at once
  bool pause_on_open_ = false;
  Seen seen_;
  std::unique_ptr<Http2Session> server_;
};

// Content-Length matches the "hello" body every test sends with this head. The first test expects
// only content-length and x-a to reach the client, so Connection and Keep-Alive are dropped in
// translation.
const std::string kOkHead =
    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\nKeep-Alive: "
    "timeout=15\r\nX-A: b\r\n\r\n";

// ------------------------------------------------------------ requests and answers

TEST_F(Http2SessionTest, AGetIsOneRequestInTheServersFormAndItsAnswerComesBack) {
  Client client;
  const int32_t id =
      client.Get("/index.html?x=1", {{"accept", "*/*"}, {"cookie", "a=1"}, {"cookie", "b=2"}});
  Exchange(client);
  ASSERT_EQ(seen_.opened, std::vector<StreamId>{id});
  // The two cookie fields arrive joined with "; " on one line, and :authority becomes Host.
  EXPECT_EQ(seen_.bytes[id],
            "GET /index.html?x=1 HTTP/2.0\r\nHost: example.test\r\naccept: */*\r\n"
            "cookie: a=1; b=2\r\n\r\n");
  EXPECT_EQ(seen_.ended, std::set<StreamId>{id});

  std::optional<SendResult> result;
  Answer(id, kOkHead, "hello", &result);
  Exchange(client);
  const Client::Response& r = client.responses[id];
  EXPECT_EQ(r.status, 200);
  // Names arrive lowercase, and Connection and Keep-Alive are gone.
  EXPECT_EQ(r.fields, (Fields{{"content-length", "5"}, {"x-a", "b"}}));
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(r.ended);
  EXPECT_FALSE(r.reset);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->head_sent);
  EXPECT_TRUE(result->body_sent);
  // bytes_sent counts the head in its HTTP/1.1 form plus the body, not HTTP/2 frame bytes: here
  // kOkHead.size() + 5.
  EXPECT_EQ(result->bytes_sent, static_cast<int64_t>(kOkHead.size() + 5));
  EXPECT_EQ(seen_.closed, std::vector<StreamId>{id});
  EXPECT_TRUE(seen_.endings.empty());
  // Writing is false once nothing of any answer is left to send.
  EXPECT_FALSE(server_->Writing());
}

TEST_F(Http2SessionTest, AnswersWithoutBodyCarryNoData) {
  struct Case {
    std::string method;
    std::string head;
  };
  // A HEAD answer, a 204 and a 304 never carry a body; the Content-Length of 1000 on the HEAD only
  // describes what a GET would get.
  const std::vector<Case> cases = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n"},
  };
  for (const Case& c : cases) {
    Start();
    Client client;
    const int32_t id = client.Request(Client::Head(c.method, "/a.txt"));
    Exchange(client);
    ASSERT_EQ(seen_.opened.size(), 1u) << c.method;
    std::optional<SendResult> result;
    // A body handed along by mistake is not sent either.
    Answer(id, c.head, std::string(1000, 'x'), &result);
    Exchange(client);
    const Client::Response& r = client.responses[id];
    // The answer's own HEADERS frame ends the stream, with no DATA after it.
    EXPECT_TRUE(r.head_ended_stream) << c.head;
    EXPECT_EQ(r.data_frames, 0) << c.head;
    EXPECT_EQ(r.body, "") << c.head;
    ASSERT_TRUE(result) << c.head;
    // body_sent is still true: no body was due, so no part of it failed.
    EXPECT_TRUE(result->body_sent) << c.head;
  }
}

TEST_F(Http2SessionTest, APostBodyFollowsItsHeadAndGivesWindowBack) {
  Client client;
  // More than the 64 KiB a client may send before the server's SETTINGS
  // reach it: the rest needs the window given back.
  const std::string body(300 * 1024, 'b');
  const int32_t id = client.Request(
      Client::Head("POST", "/form", {{"content-length", std::to_string(body.size())}}), body);
  // consume_ is true, so every arrival is reported consumed and the session keeps returning window
  // until all 300 KiB are in.
  Exchange(client);
  EXPECT_EQ(seen_.bytes[id], "POST /form HTTP/2.0\r\nHost: example.test\r\ncontent-length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(seen_.ended, std::set<StreamId>{id});
}

TEST_F(Http2SessionTest, ABodyWithoutLengthIsGatheredAndCounted) {
  struct Case {
    std::size_t size;
    std::string head_end;  // after the fields the client sent
    bool body_passes;
  };
  // The expected head for the kHttp2GatheredBodyBytes case hard-codes 65536, so that case holds
  // only while the constant has that value.
  const std::vector<Case> cases = {
      {0, "\r\n", true},  // HEADERS, then an empty DATA frame that ends the stream
      {7, "Content-Length: 7\r\n\r\n", true},
      {kHttp2GatheredBodyBytes, "Content-Length: 65536\r\n\r\n", true},
      // Too long to gather: the server hears of a POST without length,
      // which it refuses; the body is dropped, its window given back.
      {kHttp2GatheredBodyBytes + 1, "\r\n", false},
      {300 * 1024, "\r\n", false},
  };
  for (const Case& c : cases) {
    Start();
    Client client;
    const std::string body(c.size, 'g');
    // No content-length is sent; what the server hears depends on whether the whole body fits the
    // gathering limit.
    const int32_t id = client.Request(Client::Head("POST", "/api"), body);
    Exchange(client);
    const std::string head = "POST /api HTTP/2.0\r\nHost: example.test\r\n" + c.head_end;
    // A gathered body follows a Content-Length the session added; an oversized one leaves only the
    // head, ending without a length line.
    EXPECT_EQ(seen_.bytes[id], head + (c.body_passes ? body : "")) << c.size;
    EXPECT_EQ(seen_.ended, std::set<StreamId>{id}) << c.size;
  }
}

TEST_F(Http2SessionTest, AContentLengthThatDisagreesWithTheDataIsAStreamError) {
  struct Case {
    std::size_t declared;
    std::size_t sent;
  };
  // Case 10/5 ends the stream short of the declared length; case 5/10 sends data past it.
  for (const Case c : {Case{10, 5}, Case{5, 10}}) {
    Start();
    Client client;
    const int32_t id = client.Request(
        Client::Head("POST", "/form", {{"content-length", std::to_string(c.declared)}}),
        std::string(c.sent, 'd'));
    Exchange(client);
    EXPECT_TRUE(client.responses[id].reset) << c.declared;
    EXPECT_EQ(client.responses[id].reset_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
    EXPECT_EQ(seen_.closed, std::vector<StreamId>{id});
    EXPECT_TRUE(seen_.ended.empty()) << "a broken request never counts as complete";
    // Never more body than declared reaches the server.
    const std::string& bytes = seen_.bytes[id];
    // find locates the end of the head and everything after it is body, which must not exceed the
    // declared count, e.g. at most 5 bytes in the 5/10 case.
    EXPECT_LE(bytes.size() - bytes.find("\r\n\r\n") - 4, c.declared);
    // The connection goes on.
    const int32_t next = client.Get("/");
    Exchange(client);
    EXPECT_EQ(seen_.opened.back(), next);
    EXPECT_TRUE(seen_.endings.empty());
    EXPECT_FALSE(client.goaway);
  }
}

TEST_F(Http2SessionTest, AMalformedRequestIsAStreamErrorAndNeverReachesTheServer) {
  Client client;
  // A host that differs from :authority: nghttp2 lets it pass, the
  // translation does not.
  const int32_t bad = client.Get("/", {{"host", "other.test"}});
  const int32_t good = client.Get("/ok");
  Exchange(client);
  // Only the good stream opens; the bad one is reset without the owner ever hearing of it.
  EXPECT_EQ(seen_.opened, std::vector<StreamId>{good});
  EXPECT_EQ(client.responses[bad].reset_code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  EXPECT_TRUE(seen_.endings.empty());
}

TEST_F(Http2SessionTest, AHundredStreamsRunSideBySide) {
  Client client;
  std::vector<int32_t> ids;
  // Opens kHttp2MaxConcurrentStreams streams together; one more would exceed the limit, as a later
  // test shows.
  for (int i = 0; i < static_cast<int>(kHttp2MaxConcurrentStreams); ++i)
    ids.push_back(client.Get("/file" + std::to_string(i)));
  Exchange(client);
  ASSERT_EQ(seen_.opened.size(), kHttp2MaxConcurrentStreams);
  // Answered last to first: each stream keeps its own request and answer.
  for (int i = static_cast<int>(ids.size()) - 1; i >= 0; --i) {
    const std::string body = "answer " + std::to_string(i);
    Answer(ids[i], "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n",
           body);
  }
  Exchange(client);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Each stream's translated request and answer belong to it alone, whatever order the answers
    // went out in.
    EXPECT_EQ(seen_.bytes[ids[i]],
              "GET /file" + std::to_string(i) + " HTTP/2.0\r\nHost: example.test\r\n\r\n");
    EXPECT_EQ(client.responses[ids[i]].body, "answer " + std::to_string(i));
  }
  EXPECT_EQ(seen_.closed.size(), ids.size());
  EXPECT_TRUE(seen_.endings.empty());
}

TEST_F(Http2SessionTest, ALargeFileGoesOutInSlicesAsTheClientsWindowOpens) {
  testing::TempDir dir;
  std::string content(3 * 1024 * 1024 + 123, '\0');
  // A pattern of period 251, so bytes taken from a wrong offset show up as a mismatch.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  auto file = ReadableFile::Open(dir.Write("big.bin", content));
  ASSERT_TRUE(file);

  // Window comes back only through Consume below, so the server never runs more than a window
  // ahead of what the test took in.
  Client client(Client::Options{.stream_window = 65535, .manual_window = true});
  const int32_t id = client.Get("/big.bin");
  Exchange(client);
  Outgoing outgoing;
  // Content-Length is the file size less the 100 bytes the slices leave out.
  outgoing.head =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size() - 100) + "\r\n\r\n";
  outgoing.file = std::make_shared<ReadableFile>(std::move(*file));
  // Slices are offset and length: bytes 0 to 999, then everything from 1100 to the end, skipping
  // bytes 1000 to 1099.
  outgoing.slices = {{0, 1000}, {1100, static_cast<int64_t>(content.size()) - 1100}};
  std::optional<SendResult> result;
  server_->Answer(id, std::move(outgoing), [&](const SendResult& r) { result = r; });

  // The client takes 16 KiB a round: what the server sends in a round never
  // exceeds the window the client gave (64 KiB) and the frames around it.
  std::size_t largest = 0;
  std::size_t consumed = 0;
  const std::size_t want = content.size() - 100;
  for (int round = 0; round < kMaxRounds && client.responses[id].body.size() < want; ++round) {
    // The clock moves a little each round, as it would between socket reads.
    now_ += 10;
    const std::string in = client.Output();
    if (!in.empty()) server_->Receive(in);
    const std::string out = PullAll();
    largest = std::max(largest, out.size());
    client.Input(out);
    // While the body is unfinished the session must still report that it is writing.
    EXPECT_TRUE(server_->Writing() || client.responses[id].ended);
    // take is capped by what has arrived but not yet been consumed, so the client never returns
    // window it has not used.
    const std::size_t take =
        std::min<std::size_t>(16 * 1024, client.responses[id].body.size() - consumed);
    client.Consume(id, take);
    consumed += take;
  }
  Exchange(client);
  // 64 KiB of DATA plus up to 2048 bytes of frame headers and other frames in one round.
  EXPECT_LE(largest, 64 * 1024 + 2048u);
  EXPECT_EQ(client.responses[id].body, content.substr(0, 1000) + content.substr(1100));
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->body_sent);
  EXPECT_FALSE(server_->Writing());
}

TEST_F(Http2SessionTest, AFileThatShrankResetsItsStreamOnly) {
  testing::TempDir dir;
  auto file = ReadableFile::Open(dir.Write("short.txt", "only ten b"));
  ASSERT_TRUE(file);
  Client client;
  const int32_t id = client.Get("/short.txt");
  Exchange(client);
  Outgoing outgoing;
  // The head promises 100000 bytes but the file holds only 10, so reading the slice falls short.
  outgoing.head = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n";
  outgoing.file = std::make_shared<ReadableFile>(std::move(*file));
  outgoing.slices = {{0, 100000}};
  std::optional<SendResult> result;
  server_->Answer(id, std::move(outgoing), [&](const SendResult& r) { result = r; });
  Exchange(client);
  // Only that stream is reset; endings stays empty, so the connection lives on.
  EXPECT_EQ(client.responses[id].reset_code, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->body_sent);
  EXPECT_TRUE(seen_.endings.empty());
}

TEST_F(Http2SessionTest, AnInterimHeadGoesBeforeTheAnswer) {
  Client client;
  const int32_t id = client.Request(
      Client::Head("POST", "/up", {{"content-length", "2"}, {"expect", "100-continue"}}), "ok");
  Exchange(client);
  bool interim_done = false;
  // The fields are head, body, file and slices; an empty body and no file make a head-only answer,
  // and a 1xx head leaves the stream open for the real one that follows.
  server_->Answer(id, Outgoing{"HTTP/1.1 100 Continue\r\n\r\n", "", nullptr, {}},
                  [&](const SendResult& r) { interim_done = r.head_sent; });
  Answer(id, kOkHead, "hello");
  Exchange(client);
  EXPECT_TRUE(interim_done);
  EXPECT_EQ(client.responses[id].interim, std::vector<int>{100});
  EXPECT_EQ(client.responses[id].status, 200);
  EXPECT_EQ(client.responses[id].body, "hello");
}

TEST_F(Http2SessionTest, AnAnswerBeforeTheWholeRequestTellsTheClientToStopSending) {
  Client client;
  // A request whose body never comes.
  std::vector<nghttp2_nv> nv;
  const Fields fields = Client::Head("POST", "/big", {{"content-length", "1000000"}});
  for (const Http2Field& f : fields)
    nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.name.data())),
                  reinterpret_cast<uint8_t*>(const_cast<char*>(f.value.data())), f.name.size(),
                  f.value.size(), NGHTTP2_NV_FLAG_NONE});
  // HEADERS without END_STREAM and without a data provider: the stream stays open, waiting for a
  // body the client never sends.
  const int32_t id = nghttp2_submit_headers(client.session(), NGHTTP2_FLAG_NONE, -1, nullptr,
                                            nv.data(), nv.size(), nullptr);
  Exchange(client);
  ASSERT_EQ(seen_.opened, std::vector<StreamId>{id});
  Answer(id, "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 5\r\n\r\n", "large");
  Exchange(client);
  EXPECT_EQ(client.responses[id].status, 413);
  EXPECT_EQ(client.responses[id].body, "large");
  // After the complete answer the server resets the stream with NO_ERROR, which tells the client
  // to stop sending the rest of its body rather than reporting a failure.
  EXPECT_TRUE(client.responses[id].reset);
  EXPECT_EQ(client.responses[id].reset_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(seen_.closed, std::vector<StreamId>{id});
  EXPECT_TRUE(seen_.endings.empty());
}

// Closed (the owner gave up on it) or refused (the owner had no place for
// it, the client may send it again): either ends that stream alone, and
// neither counts as a reset of the client's.
TEST_F(Http2SessionTest, ClosingAStreamBeforeItsAnswerEndsOnlyThatStream) {
  // Member-function pointers let one loop run the same steps through Close and through Refuse.
  const struct {
    void (Http2Session::*end)(StreamId);
    uint32_t code;
  } ways[] = {{&Http2Session::Close, NGHTTP2_CANCEL},
              {&Http2Session::Refuse, NGHTTP2_REFUSED_STREAM}};
  for (const auto& way : ways) {
    Start();
    Client client;
    const int32_t first = client.Get("/a");
    const int32_t second = client.Get("/b");
    Exchange(client);
    (server_.get()->*way.end)(first);
    Exchange(client);
    EXPECT_EQ(client.responses[first].reset_code, way.code);
    EXPECT_TRUE(seen_.closed.empty()) << "no event after Close";
    bool failed = false;
    // Answering a stream that was already ended fails at once: the callback reports the head
    // unsent.
    server_->Answer(first, Outgoing{kOkHead, "hello", nullptr, {}},
                    [&](const SendResult& r) { failed = !r.head_sent; });
    EXPECT_TRUE(failed);
    Answer(second, kOkHead, "hello");
    Exchange(client);
    EXPECT_EQ(client.responses[second].body, "hello");
    EXPECT_TRUE(seen_.endings.empty());
  }
  // Refused a whole burst of streams over: still no rapid reset.
  Start();
  Client client;
  std::vector<int32_t> ids;
  for (int i = 0; i < static_cast<int>(kHttp2MaxConcurrentStreams); ++i)
    ids.push_back(client.Get("/"));
  Exchange(client);
  // Three rounds of refusing every open stream; these resets come from the server and are not
  // counted against the client.
  for (int round = 0; round < 3; ++round) {
    for (int32_t id : ids) server_->Refuse(id);
    Exchange(client);
    ids.clear();
    for (int i = 0; i < static_cast<int>(kHttp2MaxConcurrentStreams); ++i)
      ids.push_back(client.Get("/"));
    Exchange(client);
  }
  EXPECT_TRUE(seen_.endings.empty());
  EXPECT_FALSE(client.goaway);
}

TEST_F(Http2SessionTest, APausedStreamGetsNoMoreWindowUntilItResumes) {
  Client client;
  // Four times the session's window, so the client has to wait for window several times over.
  const std::string body(4 * kHttp2Window, 'p');
  const int32_t id = client.Request(
      Client::Head("POST", "/upload", {{"content-length", std::to_string(body.size())}}), body);
  // Set before the exchange, so each stream is paused as it opens.
  pause_on_open_ = true;
  Exchange(client);
  // At most one window came, however long the client tried.
  EXPECT_LE(seen_.bytes[id].size(), static_cast<std::size_t>(kHttp2Window) + 200);
  EXPECT_TRUE(seen_.ended.empty());
  server_->Resume(id);
  Exchange(client);
  EXPECT_EQ(seen_.ended, std::set<StreamId>{id});
  // After Resume the rest arrives, and the body reaches the owner whole and in order.
  EXPECT_EQ(seen_.bytes[id].substr(seen_.bytes[id].find("\r\n\r\n") + 4), body);
}

TEST_F(Http2SessionTest, WindowComesBackOnlyForWhatTheOwnerTookIn) {
  // The owner reports nothing consumed, so the session has no window to give back.
  consume_ = false;
  Start();
  Client client;
  const std::string body(3 * kHttp2Window, 'w');
  const int32_t id = client.Request(
      Client::Head("POST", "/upload", {{"content-length", std::to_string(body.size())}}), body);
  Exchange(client);
  // Nothing handed back: the connection's window is all the client sends.
  const std::size_t held = seen_.bytes[id].size();
  EXPECT_LE(held, static_cast<std::size_t>(kHttp2Window) + 200);
  // Reporting what was held lets the session return that much window, and the client sends on.
  server_->Consumed(id, held);
  Exchange(client);
  EXPECT_GT(seen_.bytes[id].size(), held);
}

// ------------------------------------------------------------ ending a connection

TEST_F(Http2SessionTest, GoAwayLetsStreamsInProgressFinishAndTakesNoNewOnes) {
  Client client;
  const int32_t first = client.Get("/first");
  Exchange(client);
  server_->GoAway();
  // The GOAWAY is pulled out but kept from the client for now.
  const std::string goaway = PullAll();
  // A request the client sent before it read the GOAWAY is not taken.
  const int32_t late = client.Get("/late");
  // The late request reaches the server after its GOAWAY left, so it is refused rather than
  // opened.
  server_->Receive(client.Output());
  client.Input(goaway);
  EXPECT_EQ(seen_.opened, std::vector<StreamId>{first});
  EXPECT_TRUE(client.goaway);
  EXPECT_EQ(client.goaway_code, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  // The last stream id in the GOAWAY is first, so the client knows no later stream was processed.
  EXPECT_EQ(client.goaway_last, first);
  EXPECT_EQ(client.responses[late].close_code, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  // A stream still unanswered keeps the session from finishing.
  EXPECT_FALSE(server_->Finished());
  Answer(first, kOkHead, "hello");
  Exchange(client);
  EXPECT_EQ(client.responses[first].body, "hello");
  EXPECT_TRUE(server_->Finished());
  EXPECT_TRUE(seen_.endings.empty());
}

TEST_F(Http2SessionTest, AnIdleConnectionFinishesWithItsGoAway) {
  Client client;
  Exchange(client);
  // With no stream open, the GOAWAY alone is enough to finish the session.
  server_->GoAway();
  Exchange(client);
  EXPECT_TRUE(client.goaway);
  EXPECT_TRUE(server_->Finished());
}

TEST_F(Http2SessionTest, StopCutsEveryStream) {
  // A stream window of 0 lets the head out but not a single byte of body.
  Client client(Client::Options{.stream_window = 0, .manual_window = false});
  const int32_t answered = client.Get("/a");
  const int32_t waiting = client.Get("/b");
  Exchange(client);
  std::optional<SendResult> result;
  Answer(answered, kOkHead, "hello", &result);
  Exchange(client);
  EXPECT_TRUE(server_->Writing()) << "a window of 0 holds the answer";
  // Stop ends everything at once: the pending answer's callback runs with the body unsent, and
  // both streams, answered or not, get a closed event.
  server_->Stop();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->body_sent);
  EXPECT_EQ(std::set<StreamId>(seen_.closed.begin(), seen_.closed.end()),
            (std::set<StreamId>{answered, waiting}));
  EXPECT_TRUE(server_->Finished());
  EXPECT_FALSE(server_->Writing());
}

TEST_F(Http2SessionTest, AWindowThatNeverOpensShowsAsNoProgress) {
  Client client(Client::Options{.stream_window = 0, .manual_window = false});
  const int32_t id = client.Get("/a");
  Exchange(client);
  // The answer is handed over at this time; since no body byte ever leaves, progress should stay
  // at this value.
  const int64_t answered_at = now_;
  std::optional<SendResult> result;
  Answer(id, kOkHead, "hello", &result);
  Exchange(client);  // the head goes; the body waits for window
  for (int i = 0; i < 5; ++i) {
    now_ += 1000;
    Exchange(client);
  }
  EXPECT_TRUE(server_->Writing());
  // Five seconds of clock passed without a byte sent, and LastProgress still shows the moment the
  // answer was given.
  EXPECT_EQ(server_->LastProgress(), answered_at);
  // The owner's deadline runs out.
  server_->End("the client's window stayed shut for 5 s");
  const std::string out = PullAll();
  // End sends GOAWAY with ENHANCE_YOUR_CALM, reports the reason through ending exactly as given,
  // and closes the open stream.
  EXPECT_EQ(GoAwayCode(out), NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(seen_.endings, std::vector<std::string>{"the client's window stayed shut for 5 s"});
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->body_sent);
  EXPECT_EQ(seen_.closed, std::vector<StreamId>{id});
  EXPECT_TRUE(server_->Finished());
}

TEST_F(Http2SessionTest, AnotherThreadMayWatchTheProgress) {
  // The connection table looks at a session's progress from its own thread
  // while the session's thread sends.
  std::atomic<bool> stop{false};
  std::atomic<int> looks{0};
  // Reads Writing and LastProgress from a second thread while this thread drives the sends.
  std::thread watcher([&] {
    while (!stop.load()) {
      if (server_->Writing()) {
        // now_ starts at 1'000'000 and only grows, so any progress time the watcher sees must be
        // at least that.
        EXPECT_GE(server_->LastProgress(), 1'000'000);
      }
      looks.fetch_add(1);
    }
  });
  Client client;
  const int32_t id = client.Get("/");
  Exchange(client);
  Answer(id, "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n", std::string(300000, 'x'));
  Exchange(client);
  while (looks.load() == 0) std::this_thread::yield();
  stop = true;
  watcher.join();
  EXPECT_EQ(client.responses[id].body.size(), 300000u);
  EXPECT_FALSE(server_->Writing());
}

TEST_F(Http2SessionTest, AWindowThatOpensIsProgress) {
  // manual_window with a window of 0: only the explicit WINDOW_UPDATEs below let body bytes
  // through.
  Client client(Client::Options{.stream_window = 0, .manual_window = true});
  const int32_t id = client.Get("/a");
  Exchange(client);
  Answer(id, kOkHead, "hello");
  Exchange(client);
  now_ += 5000;
  // A window of 2 lets exactly "he" out.
  nghttp2_submit_window_update(client.session(), NGHTTP2_FLAG_NONE, id, 2);
  Exchange(client);
  EXPECT_EQ(client.responses[id].body, "he");
  EXPECT_TRUE(server_->Writing());
  // Sending those two bytes counts as progress at the new time, though the answer is unfinished.
  EXPECT_EQ(server_->LastProgress(), now_);
  nghttp2_submit_window_update(client.session(), NGHTTP2_FLAG_NONE, id, 3);
  Exchange(client);
  EXPECT_EQ(client.responses[id].body, "hello");
  EXPECT_FALSE(server_->Writing());
}

// ------------------------------------------------------------ hostile clients

// A raw client's bytes: the preface and its SETTINGS, then `frames`.
std::string RawClient(std::string frames) { return std::string(kPreface) + Settings() + frames; }

TEST_F(Http2SessionTest, EachAttackEndsItsConnectionWithGoAwayAndOneReason) {
  struct Case {
    std::string name;
    // Builds the whole byte stream for one case; each case gets a fresh Encoder, so its header
    // blocks decode against an empty table.
    std::function<std::string(Encoder&)> bytes;
    std::string reason;  // what the reason begins with
    uint32_t code;
    // Passed to Start as the session's header byte bound; only the long-header case sets one,
    // 8192, and its expected reason names that number.
    std::size_t max_header_bytes;
  };
  const std::vector<Case> cases = {
      {"rapid reset",
       [](Encoder& e) {
         std::string frames;
         // One stream more than kHttp2ResetsPerSecond is opened and reset, all at the same clock
         // instant.
         for (uint32_t i = 0; i <= static_cast<uint32_t>(kHttp2ResetsPerSecond); ++i)
           frames += e.Get(2 * i + 1) + Reset(2 * i + 1);
         return RawClient(frames);
       },
       "rapid reset: more than 200 streams reset in a second", NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"a header block too long, in few frames",
       [](Encoder& e) {
         // One field whose value has not ended yet: nothing is decoded, the
         // bytes as sent are what the bound sees.
         std::string block = e.Block({{":method", "GET"}}) + Literal("x-long", 60000);
         // The 60000-byte value is cut into 4000-byte pieces, the first in HEADERS and the rest in
         // CONTINUATIONs, none with END_HEADERS; the 8192 bound is passed at the third frame.
         std::string frames = Frame(NGHTTP2_HEADERS, 0, 1, std::string_view(block).substr(0, 4000));
         for (std::size_t at = 4000; at < block.size(); at += 4000)
           frames += Frame(NGHTTP2_CONTINUATION, 0, 1, std::string_view(block).substr(at, 4000));
         return RawClient(frames);
       },
       "CONTINUATION flood: a header block of more than 8192 bytes", NGHTTP2_ENHANCE_YOUR_CALM,
       8192},
      {"a header block in too many frames",
       [](Encoder& e) {
         // A block of about 110 bytes sent 10 and then 5 bytes at a time: roughly 20 CONTINUATION
         // frames for a tiny block.
         std::string block = e.Block({{":method", "GET"}}) + Literal("x-long", 100);
         std::string frames = Frame(NGHTTP2_HEADERS, 0, 1, std::string_view(block).substr(0, 10));
         for (std::size_t at = 10; at < block.size(); at += 5)
           frames += Frame(NGHTTP2_CONTINUATION, 0, 1, std::string_view(block).substr(at, 5));
         return RawClient(frames);
       },
       "CONTINUATION flood: more than 8 CONTINUATION frames", NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"HPACK bomb",
       [](Encoder&) {
         // One field of 4000 bytes in the dynamic table, then 40 references
         // to it: 40 bytes that decode to 160 KB.
         std::string block = Literal("x-bomb", 4000, true) + std::string(40, '\xbe');
         return RawClient(Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, block));
       },
       "HPACK bomb: a header list of more than 65536 bytes decoded", NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"SETTINGS flood",
       [](Encoder&) {
         std::string frames;
         // Together with the SETTINGS that RawClient already adds, this is one more than
         // kHttp2SettingsPerSecond.
         for (int i = 0; i < kHttp2SettingsPerSecond; ++i) frames += Settings();
         return RawClient(frames);
       },
       "SETTINGS flood", NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"PING flood",
       [](Encoder&) {
         std::string frames;
         // The <= sends one PING more than the limit.
         for (int i = 0; i <= kHttp2PingsPerSecond; ++i) frames += Ping();
         return RawClient(frames);
       },
       "PING flood", NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"empty DATA frames",
       [](Encoder& e) {
         // content-length 1 keeps the stream open for body, so the DATA frames are allowed but
         // carry nothing.
         std::string frames = Frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1,
                                    e.Block(Client::Head("POST", "/", {{"content-length", "1"}})));
         for (int i = 0; i <= kHttp2EmptyFramesPerSecond; ++i)
           frames += Frame(NGHTTP2_DATA, 0, 1, "");
         return RawClient(frames);
       },
       "empty frame flood", NGHTTP2_ENHANCE_YOUR_CALM, 0},
      {"more streams than allowed",
       [](Encoder& e) {
         // The client acknowledges the server's SETTINGS, then ignores them.
         std::string frames = Frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "");
         // One more END_STREAM GET than the concurrency limit; none is answered, so all stay open
         // and the last goes over.
         for (uint32_t i = 0; i <= kHttp2MaxConcurrentStreams; ++i) frames += e.Get(2 * i + 1);
         return RawClient(frames);
       },
       "HTTP/2 protocol error (PROTOCOL_ERROR)", NGHTTP2_PROTOCOL_ERROR, 0},
      {"DATA on the connection's stream",
       [](Encoder&) { return RawClient(Frame(NGHTTP2_DATA, 0, 0, "x")); },
       "HTTP/2 protocol error (PROTOCOL_ERROR)", NGHTTP2_PROTOCOL_ERROR, 0},
      {"no preface", [](Encoder&) { return std::string("GET / HTTP/1.1\r\nHost: a\r\n\r\n"); },
       "no HTTP/2 connection preface", NGHTTP2_PROTOCOL_ERROR, 0},
  };
  for (const Case& c : cases) {
    Start(c.max_header_bytes);
    Encoder encoder;
    const std::string bytes = c.bytes(encoder);
    // Fed in pieces of every size a TLS record might cut them into.
    for (std::size_t at = 0, piece = 1; at < bytes.size(); at += piece, piece = piece * 2 + 1)
      server_->Receive(std::string_view(bytes).substr(at, piece));
    const std::string out = PullAll();
    EXPECT_EQ(GoAwayCode(out), c.code) << c.name;
    ASSERT_EQ(seen_.endings.size(), 1u) << c.name;
    EXPECT_EQ(seen_.endings[0].substr(0, c.reason.size()), c.reason)
        << c.name << ": " << seen_.endings[0];
    // After a fatal error the session counts as finished at once.
    EXPECT_TRUE(server_->Finished()) << c.name;
    // Nothing more is read, nothing more reported.
    server_->Receive(Ping() + Ping());
    EXPECT_EQ(PullAll(), "") << c.name;
    EXPECT_EQ(seen_.endings.size(), 1u) << c.name;
  }
}

TEST_F(Http2SessionTest, TheLimitsPerSecondAllowWhatTheyNameEachSecond) {
  struct Case {
    std::string name;
    std::function<std::string(Encoder&, uint32_t& next_stream)> second;  // one second's frames
  };
  const std::vector<Case> cases = {
      {"resets",
       [](Encoder& e, uint32_t& next) {
         std::string frames;
         // Stream ids continue across seconds, since each id may be used only once on a
         // connection.
         for (int i = 0; i < kHttp2ResetsPerSecond; ++i, next += 2)
           frames += e.Get(next) + Reset(next);
         return frames;
       }},
      {"SETTINGS",
       [](Encoder&, uint32_t&) {
         std::string frames;
         for (int i = 0; i < kHttp2SettingsPerSecond; ++i) frames += Settings();
         return frames;
       }},
      {"PING",
       [](Encoder&, uint32_t&) {
         std::string frames;
         for (int i = 0; i < kHttp2PingsPerSecond; ++i) frames += Ping();
         return frames;
       }},
  };
  for (const Case& c : cases) {
    Start();
    Encoder encoder;
    uint32_t next = 1;
    // The handshake, including the ACK of the server's SETTINGS, comes a full second before the
    // first counted second, so the client's own SETTINGS does not share a second with the ones
    // counted.
    server_->Receive(std::string(kPreface) + Settings() +
                     Frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
    now_ += 1000;
    // Three seconds in a row, each with exactly the named number of frames; the clock moves 1000
    // between them, the same step the window test treats as a second.
    for (int second = 0; second < 3; ++second) {
      server_->Receive(c.second(encoder, next));
      PullAll();
      now_ += 1000;
    }
    EXPECT_TRUE(seen_.endings.empty()) << c.name << ": " << seen_.endings[0];
    EXPECT_FALSE(server_->Finished()) << c.name;
  }
}

TEST_F(Http2SessionTest, StreamIdsRunningOutEndTheConnectionGracefully) {
  Encoder encoder;
  // 2^31 - 1 is the largest stream id, so the client can open no stream after this one.
  server_->Receive(RawClient(encoder.Get(0x7fffffff)));
  ASSERT_EQ(seen_.opened, std::vector<StreamId>{0x7fffffff});
  EXPECT_EQ(seen_.endings, std::vector<std::string>{"the client's stream ids ran out"});
  // The server reports the ending but closes gracefully, with NO_ERROR in its GOAWAY.
  EXPECT_EQ(GoAwayCode(PullAll()), NGHTTP2_NO_ERROR);
  EXPECT_FALSE(server_->Finished()) << "the last stream is answered first";
  Answer(0x7fffffff, kOkHead, "hello");
  bool answered = false;
  // Frames reads the reply directly, since this connection was driven by raw bytes rather than a
  // Client.
  for (const RawFrame& frame : Frames(PullAll()))
    answered |= frame.type == NGHTTP2_DATA && frame.payload == "hello";
  EXPECT_TRUE(answered);
  EXPECT_TRUE(server_->Finished());
}

TEST_F(Http2SessionTest, APullNeverGivesMoreThanAsked) {
  Client client;
  const int32_t id = client.Get("/");
  Exchange(client);
  Answer(id, "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n", std::string(40000, 'x'));
  std::string out;
  std::string all;
  for (int i = 0; i < kMaxRounds; ++i) {
    // out is cleared each time, so the 1000-byte limit is checked against each call's own output.
    out.clear();
    if (server_->Pull(out, 1000) == 0) break;
    EXPECT_LE(out.size(), 1000u);
    all += out;
  }
  // Joined, the pieces must still form a valid frame stream: the client parses them back into the
  // full body.
  client.Input(all);
  EXPECT_EQ(client.responses[id].body, std::string(40000, 'x'));
}

}  // namespace
}  // namespace zelmor::platform
