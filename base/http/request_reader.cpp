// The reading of requests on Boost.Beast's parser (request_reader.h): the head straight
// into the Request, the body as planned, the limits Beast's parser does not keep itself
// (the whole head, a chunk's size line and the trailer section held to max_header_bytes),
// and the Transfer-Encoding lists Beast would read otherwise. The only file of the server
// that includes Beast's parser. No lock, no thread of its own: a reader is its holder's.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange declared

#include "base/http/request_reader.h"

#include <algorithm>
#include <limits>
#include <new>
#include <span>
#include <string>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "base/http/exchange.h"
#include "base/http/headers.h"
#include "base/http/server_internal.h"
#include "base/url.h"

namespace base::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {
namespace reading {

// A Transfer-Encoding value read as a list of transfer codings: elements separated by
// commas (empty ones are ignored), each a token with parameters ";name=value" (a token
// or a quoted string), white space around. False for anything else; `last` is the name
// of the last coding.
bool ReadCodings(std::string_view v, std::string_view& last) {
  std::size_t i = 0;
  const std::size_t n = v.size();
  const auto blanks = [&] {
    while (i < n && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  const auto token = [&] {
    const std::size_t from = i;
    while (i < n && IsTokenChar(v[i])) ++i;
    return v.substr(from, i - from);
  };
  for (;;) {
    blanks();
    if (i == n) return true;
    if (v[i] == ',') {
      ++i;
      continue;
    }
    const std::string_view name = token();
    if (name.empty()) return false;
    last = name;
    blanks();
    while (i < n && v[i] == ';') {
      ++i;
      blanks();
      if (token().empty()) return false;
      blanks();
      if (i == n || v[i] != '=') return false;
      ++i;
      blanks();
      if (i < n && v[i] == '"') {
        for (++i; i < n && v[i] != '"'; ++i) {
          const auto c = static_cast<unsigned char>(v[i]);
          if (c == '\\') {
            if (++i == n) return false;
            continue;
          }
          if (c < 0x20 && c != '\t') return false;
          if (c == 0x7f) return false;
        }
        if (i == n) return false;
        ++i;
      } else if (token().empty()) {
        return false;
      }
      blanks();
    }
    if (i == n) return true;
    if (v[i] != ',') return false;
    ++i;
  }
}

// Copied over a request's list: a move would take the list's room away.
const Headers kNoRequestHeaders;

}  // namespace reading
}  // namespace

namespace internal {

bool SplitTarget(std::string_view target, Request& rq) {
  std::string_view rest = target;
  if (rest == "*") {
    rq.raw_path = "*";
    rq.path = "*";
    return true;
  }
  if (!rest.starts_with('/')) {
    std::size_t scheme_end = rest.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
    rest.remove_prefix(scheme_end + 3);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (rest.starts_with('?')) {
      rq.raw_query.assign(rest.substr(1));
      rq.raw_path = "/";
      rq.path = "/";
      return true;
    }
  }
  std::size_t q = rest.find('?');
  std::string_view raw_path = rest.substr(0, q);
  if (q != std::string_view::npos) rq.raw_query.assign(rest.substr(q + 1));
  if (raw_path.find('%') == std::string_view::npos) {
    rq.path.assign(raw_path);  // nothing to decode
  } else {
    auto decoded = base::PercentDecode(raw_path);
    if (!decoded) return false;
    rq.path = std::move(*decoded);
  }
  rq.raw_path.assign(raw_path);
  return true;
}

bool AsksToClose(const Request& rq) {
  for (const auto& [name, value] : rq.headers) {
    if (HeaderNameEquals(name, "Connection")) return bhttp::token_list(value).exists("close");
  }
  return false;
}

// Beast's parser with the request as its store: the head goes straight into the Request
// (no field store to copy it from), body bytes onto the end of its body, up to the room
// the reader gives (need_buffer once it is used up).
class RequestReader::RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& rq) : rq_(rq) {}

  // What is left of the head's limit before the next put. Beast's own limit bounds only
  // the bytes not yet parsed, so a head arriving in pieces could grow to thrice it.
  void SetHeadRoom(std::uint32_t room) {
    head_room_ = room;
    header_limit(room);
  }
  // How many more body bytes it may take, and the largest the body can become (its
  // declared length, or the cap and a byte): the body's room grows towards that.
  void SetBodyRoom(std::uint64_t room, std::uint64_t ceiling) {
    body_room_ = room;
    body_ceiling_ = ceiling;
  }

 private:
  using ErrorCode = boost::system::error_code;

  void on_request_impl(bhttp::verb, std::string_view method, std::string_view target, int version,
                       ErrorCode&) override {
    rq_.method.assign(method);
    rq_.target.assign(target);
    rq_.version = version;
    // The fields that follow in the same put have what the request line left: method,
    // blank, target, blank, "HTTP/1.x", CRLF.
    const std::size_t line = method.size() + target.size() + 12;
    SetHeadRoom(static_cast<std::uint32_t>(head_room_ - std::min<std::size_t>(head_room_, line)));
  }
  void on_response_impl(int, std::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field f, std::string_view name, std::string_view value, ErrorCode& ec) override {
    // The bound of Beast's own field store (16-bit offsets): a field this large makes
    // the head too large all the same.
    constexpr std::size_t kFieldPartMax = std::numeric_limits<std::uint16_t>::max() - 2;
    if (name.size() > kFieldPartMax || value.size() > kFieldPartMax) {
      ec = bhttp::error::header_limit;
      return;
    }
    // Trailer fields came after the route table decided from the head: they are read and
    // dropped, never merged into it.
    if (is_header_done()) return;
    if (f == bhttp::field::transfer_encoding) {
      transfer_encoding_ = true;
      // Beast takes a list it cannot read (a coding after blanks, a parameter without a
      // name, a folded line) for chunked when that word comes last among what it read.
      std::string_view last;
      if (!reading::ReadCodings(value, last)) {
        ec = bhttp::error::bad_value;
        return;
      }
      if (!last.empty()) last_chunked_ = HeaderNameEquals(last, "chunked");
    }
    rq_.headers.Add(std::string(name), std::string(value));  // the parser trimmed it
  }
  void on_header_impl(ErrorCode& ec) override {
    if (!transfer_encoding_) return;
    // Beast frames a body by Transfer-Encoding only when chunked is its last coding, and
    // takes any other for no body at all: the body would be read as the next request.
    if (!last_chunked_) {
      ec = bhttp::error::bad_transfer_encoding;
    } else if (!chunked()) {
      ec = bhttp::error::bad_value;  // read otherwise than Beast framed it
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(std::string_view body, ErrorCode& ec) override { return Take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, std::string_view body, ErrorCode& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t Take(std::string_view body, ErrorCode& ec) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body.size(), body_room_));
    if (n > 0) {
      std::string& to = rq_.body;
      const std::size_t need = to.size() + n;
      if (need > to.capacity()) {
        // Twice the room each time, never past what the body can become, so a body of
        // a declared length ends in room of exactly its length.
        std::uint64_t grown = std::max<std::uint64_t>(std::uint64_t{2} * to.capacity(), 4096);
        grown = std::max<std::uint64_t>(std::min(grown, body_ceiling_), need);
        // The room it leaves goes back to the system first: the allocator would keep it
        // resident in this thread's heap, one body's worth in each loop.
        std::string bigger;
        bigger.reserve(static_cast<std::size_t>(grown));
        bigger.append(to);
        internal::GiveBackPages(to);
        to.swap(bigger);
      }
      to.append(body.data(), n);
      body_room_ -= n;
    }
    if (n < body.size()) ec = bhttp::error::need_buffer;
    return n;
  }

  Request& rq_;
  std::uint32_t head_room_ = 0;
  std::uint64_t body_room_ = 0;
  std::uint64_t body_ceiling_ = 0;
  bool transfer_encoding_ = false;  // the head has a Transfer-Encoding field
  bool last_chunked_ = false;       // the last coding of its Transfer-Encoding fields is chunked
};

RequestReader::RequestParser& RequestReader::parser() {
  return *std::launder(reinterpret_cast<RequestParser*>(parser_));
}
const RequestReader::RequestParser& RequestReader::parser() const {
  return *std::launder(reinterpret_cast<const RequestParser*>(parser_));
}

RequestReader::RequestReader(Request& rq, std::size_t max_header_bytes)
    : rq_(rq),
      limit_(static_cast<std::uint32_t>(std::min<std::size_t>(max_header_bytes, UINT32_MAX))),
      max_held_(std::max<std::size_t>(max_header_bytes, 1)) {
  static_assert(sizeof(RequestParser) <= kParserBytes && alignof(RequestParser) <= alignof(std::max_align_t),
                "the reader's room for its parser is too small");
  new (parser_) RequestParser(rq);
  parser().body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none misbehaves in 1.74
  parser().eager(false);
}

RequestReader::~RequestReader() { parser().~RequestParser(); }

int RequestReader::Head(std::string_view& in) {
  if (!started_) {
    // One empty line before the request line is ignored, as old clients send one after
    // a POST body.
    if (!skipped_line_ && !in.empty() && (in[0] == '\r' || in[0] == '\n')) {
      if (in[0] == '\n') {
        in.remove_prefix(1);
        skipped_line_ = true;
      } else if (in.size() < 2) {
        return kNeedMore;
      } else if (in[1] == '\n') {
        in.remove_prefix(2);
        skipped_line_ = true;
      }
    }
    if (in.empty()) return kNeedMore;
    started_ = true;
  }
  boost::system::error_code ec;
  for (;;) {
    if (in.empty()) return kNeedMore;
    parser().SetHeadRoom(limit_ - used_);
    const std::size_t n = parser().put(asio::const_buffer(in.data(), in.size()), ec);
    in.remove_prefix(n);
    used_ += static_cast<std::uint32_t>(std::min<std::size_t>(n, limit_ - used_));
    head_bytes_ += n;
    if (ec && ec != bhttp::error::need_more) {
      if (ec == bhttp::error::header_limit) return 431;
      if (ec == bhttp::error::bad_transfer_encoding) return 501;
      return 400;
    }
    if (!ec) {
      if (parser().is_header_done()) return 0;
      continue;
    }
    return kNeedMore;
  }
}

void RequestReader::Plan(std::uint64_t cap, bool fixed_answer, bool expects_continue) {
  const auto length = parser().content_length();
  plan_.declared_over = length && *length > cap;
  plan_.prefix_cap = plan_.declared_over ? std::min<std::uint64_t>(cap, kDeclaredOverPrefix) : cap;
  plan_.too_large = plan_.declared_over && (fixed_answer || expects_continue || plan_.prefix_cap == 0);
  keep_prefix_ = !fixed_answer;
  too_large_ = plan_.too_large;
  ceiling_ = plan_.prefix_cap == kNoLimit ? kNoLimit : plan_.prefix_cap + 1;
  if (length) ceiling_ = std::min(ceiling_, *length);
  parser().eager(true);
}

bool RequestReader::WantsBody() const { return !too_large_ && !parser().is_done(); }

bool RequestReader::HasBody() const { return !parser().is_done(); }

int RequestReader::Body(std::string_view& bytes) {
  std::string& body = rq_.body;
  boost::system::error_code ec;
  for (;;) {
    if (bytes.empty()) return kNeedMore;
    const std::uint64_t have = body.size();
    // A body found over its cap shows itself by one byte more; a declared-too-large
    // one is read no further than its prefix.
    const std::uint64_t room = plan_.prefix_cap - std::min(have, plan_.prefix_cap) +
                               (plan_.declared_over || plan_.prefix_cap == kNoLimit ? 0 : 1);
    parser().SetBodyRoom(room, ceiling_);
    const std::size_t window = std::min(bytes.size(), max_held_);
    const std::size_t n = parser().put(asio::const_buffer(bytes.data(), window), ec);
    bytes.remove_prefix(n);
    if (body.size() > plan_.prefix_cap) {
      if (keep_prefix_) {
        body.resize(static_cast<std::size_t>(plan_.prefix_cap));
      } else {
        std::string().swap(body);  // its room goes, not only its bytes
      }
      too_large_ = true;
      return 0;
    }
    if (plan_.declared_over && body.size() >= plan_.prefix_cap) {
      too_large_ = true;
      return 0;
    }
    if (ec == bhttp::error::need_buffer) {
      too_large_ = true;  // room is given up to the cap and a byte, or up to the prefix
      return 0;
    }
    if (ec && ec != bhttp::error::need_more) return 400;
    if (!ec) {
      if (parser().is_done()) return 0;
      continue;
    }
    if (n > 0) continue;  // what it holds now starts at the front
    if (window == max_held_) return 400;
    return kNeedMore;
  }
}

void Renew(Request& rq) {
  rq.method.clear();
  rq.target.clear();
  rq.path.clear();
  rq.raw_path.clear();
  rq.raw_query.clear();
  rq.version = 11;
  if (rq.headers.entries().capacity() * sizeof(Headers::Entry) > internal::kKeptRoom) {
    rq.headers = Headers();
  } else {
    rq.headers = reading::kNoRequestHeaders;
  }
  internal::ClearKeepingRoom(rq.body);
  rq.body_too_large = false;
  rq.remote_address.clear();
  rq.context = Context();
}

int ReadConnection(std::string_view bytes, const ReadLimits& limits, std::span<const std::size_t> pieces,
                   const ReadHandler& handler) {
  std::size_t fed = 0;
  std::size_t turn = 0;
  std::string in;
  const auto more = [&] {
    if (fed == bytes.size()) return false;
    std::size_t n = std::min<std::size_t>(bytes.size() - fed, kScratchBytes);
    if (!pieces.empty()) n = std::min(n, std::max<std::size_t>(1, pieces[turn++ % pieces.size()]));
    in.append(bytes.substr(fed, n));
    fed += n;
    return true;
  };
  for (;;) {
    const std::size_t begin = fed - in.size();
    Request rq;
    RequestReader reader(rq, limits.max_header_bytes);
    int status;
    for (;;) {
      std::string_view view = in;
      status = reader.Head(view);
      in.erase(0, in.size() - view.size());
      if (status != kNeedMore) break;
      if (!more()) return 0;
    }
    if (status != 0) return status;
    if (!SplitTarget(rq.target, rq)) return 400;
    const bool keep_alive = rq.version >= 11 && !AsksToClose(rq);
    const bool expects_continue = HeaderNameEquals(rq.headers.Get("Expect"), "100-continue");
    reader.Plan(limits.max_body_bytes, limits.fixed_too_large, expects_continue);
    if (reader.WantsBody()) {
      for (;;) {
        std::string_view view = in;
        status = reader.Body(view);
        in.erase(0, in.size() - view.size());
        if (status != kNeedMore) break;
        if (!more()) return 0;
      }
      if (status != 0) return status;
    }
    rq.body_too_large = reader.too_large();
    handler(rq, begin, fed - in.size());
    if (rq.body_too_large || !keep_alive) return 0;
  }
}

}  // namespace internal

}  // namespace base::http
