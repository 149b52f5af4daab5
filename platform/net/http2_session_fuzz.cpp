// libFuzzer target for the HTTP/2 session: any bytes as what a client sends
// after the connection preface, cut into pieces of varying size. Between
// pieces the owner answers new streams (in memory, from nothing, or by
// closing them), takes arrivals in or pauses, lets the clock run, and pulls
// with a small bound. Checks what the server relies on: a pull never gives
// more than asked; a stream's bytes come only after it opened and before it
// closed, at most one `closed` and one `done` each; the head of every
// request is HTTP/1.1 lines without a forged line in it; `ending` comes at
// most once; after Stop every answer's `done` has run and the session is
// finished.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/http2_session.h"

namespace {

using zelmor::platform::Http2Session;
using StreamId = Http2Session::StreamId;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A head as the server reads it: "<method> <target> HTTP/2.0", then
// "name: value" lines, every line ended by CRLF and holding no other CR or
// LF.
void CheckHead(std::string_view head) {
  bool first = true;
  while (!head.empty()) {
    const std::size_t end = head.find("\r\n");
    Check(end != std::string_view::npos);
    const std::string_view line = head.substr(0, end);
    Check(line.find_first_of("\r\n") == std::string_view::npos);
    head.remove_prefix(end + 2);
    if (first) {
      first = false;
      const std::size_t a = line.find(' ');
      const std::size_t b = line.find(' ', a + 1);
      Check(a != std::string_view::npos && b != std::string_view::npos);
      Check(line.substr(b) == " HTTP/2.0");
      continue;
    }
    const std::size_t colon = line.find(": ");
    Check(colon != std::string_view::npos && colon > 0);
    for (char c : line.substr(0, colon)) Check(IsTokenChar(c));
  }
}

struct Stream {
  std::string bytes;
  bool closed = false;
  bool answered = false;
  bool paused = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int64_t now = 0;
  std::map<StreamId, Stream> streams;
  std::vector<StreamId> fresh;  // opened since the owner last looked
  int endings = 0;
  int answers = 0;
  int dones = 0;
  Http2Session* server = nullptr;

  Http2Session::Events events;
  events.opened = [&](StreamId s) {
    Check(!streams.count(s));
    streams[s];
    fresh.push_back(s);
  };
  events.arrived = [&](StreamId s, std::string bytes) {
    Check(streams.count(s) && !streams[s].closed);
    streams[s].bytes += bytes;
    server->Consumed(s, bytes.size());
  };
  events.ended = [&](StreamId s) { Check(streams.count(s) && !streams[s].closed); };
  events.closed = [&](StreamId s) {
    Check(streams.count(s) && !streams[s].closed);
    streams[s].closed = true;
  };
  events.ending = [&](const std::string& reason) {
    Check(!reason.empty());
    ++endings;
  };
  Http2Session session(std::move(events), 4096, [&] { return now; });
  server = &session;

  session.Receive("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  std::string out;
  std::size_t turn = 0;
  while (!input.empty()) {
    // Pieces of 1 to 256 bytes, sized by the input itself.
    const std::size_t piece = 1 + static_cast<uint8_t>(input[0]) % 256;
    const std::string_view chunk = input.substr(0, piece);
    input.remove_prefix(chunk.size());
    session.Receive(chunk);
    ++turn;

    // The owner's turn: answer, close or pause what opened.
    for (StreamId s : fresh) {
      if (streams[s].closed) continue;
      switch ((s / 2 + turn) % 4) {
        case 0: {
          zelmor::platform::Outgoing answer;
          answer.head = "HTTP/1.1 200 OK\r\nContent-Length: 300\r\nConnection: keep-alive\r\n\r\n";
          answer.body = std::string(300, 'a');
          ++answers;
          session.Answer(s, std::move(answer),
                         [&](const zelmor::platform::SendResult&) { ++dones; });
          break;
        }
        case 1:
          ++answers;
          session.Answer(s, {"HTTP/1.1 204 No Content\r\n\r\n", "", nullptr, {}},
                         [&](const zelmor::platform::SendResult&) { ++dones; });
          break;
        case 2:
          session.Close(s);
          streams[s].closed = true;
          break;
        case 3:
          session.Pause(s);
          streams[s].paused = true;
          break;
      }
    }
    fresh.clear();
    now += static_cast<int64_t>(turn % 7) * 150;

    const std::size_t limit = 64 + (turn % 5) * 1000;
    out.clear();
    const std::size_t got = session.Pull(out, limit);
    Check(got == out.size() && out.size() <= limit);
    Check(endings <= 1);
  }

  for (auto& [id, stream] : streams) {
    const std::size_t end = stream.bytes.find("\r\n\r\n");
    if (end != std::string::npos) CheckHead(std::string_view(stream.bytes).substr(0, end + 2));
    if (stream.paused && !stream.closed) session.Resume(id);
  }
  session.GoAway();
  out.clear();
  session.Pull(out, 100000);
  session.Stop();
  Check(session.Finished());
  Check(dones == answers);
  Check(!session.Writing());
  Check(endings <= 1);
  return 0;
}
