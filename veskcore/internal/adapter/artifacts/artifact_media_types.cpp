/*
 * Answers media-type questions in both directions from one constant table, scanned from front to
 * back. The lookup by extension returns the table's text with its charset, while the lookup by
 * media type first reduces both sides to the bare type, so that parameters cannot hide a match. An
 * unknown input gives an empty result, not an error. Nothing here changes at run time, so calls
 * from several threads need no lock.
 */
#include "veskcore/internal/adapter/artifacts/artifact_media_types.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace veskcore::adapter {

namespace {

// One row of the table. The extension must be written in lower case with its dot, because lookups
// lower-case the caller's text and not the row. The views point at string literals, which live as
// long as the program.
struct Entry {
  std::string_view extension;
  std::string_view media_type;
};

// Common image, audio, video, text, document and archive types. Text types carry their
// charset the way uploads declare them.
constexpr std::array kTable = {
    Entry{".7z", "application/x-7z-compressed"},
    Entry{".aac", "audio/aac"},
    Entry{".avi", "video/x-msvideo"},
    Entry{".avif", "image/avif"},
    Entry{".bmp", "image/bmp"},
    Entry{".css", "text/css; charset=utf-8"},
    Entry{".csv", "text/csv; charset=utf-8"},
    Entry{".doc", "application/msword"},
    Entry{".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    Entry{".flac", "audio/flac"},
    Entry{".gif", "image/gif"},
    Entry{".gz", "application/gzip"},
    Entry{".heic", "image/heic"},
    Entry{".htm", "text/html; charset=utf-8"},
    Entry{".html", "text/html; charset=utf-8"},
    Entry{".ico", "image/x-icon"},
    Entry{".jpe", "image/jpeg"},
    Entry{".jpeg", "image/jpeg"},
    Entry{".jpg", "image/jpeg"},
    Entry{".js", "text/javascript; charset=utf-8"},
    Entry{".json", "application/json"},
    Entry{".jsonl", "application/jsonl"},
    Entry{".m4a", "audio/mp4"},
    Entry{".md", "text/markdown; charset=utf-8"},
    Entry{".mid", "audio/midi"},
    Entry{".mjs", "text/javascript; charset=utf-8"},
    Entry{".mkv", "video/x-matroska"},
    Entry{".mov", "video/quicktime"},
    Entry{".mp3", "audio/mpeg"},
    Entry{".mp4", "video/mp4"},
    Entry{".mpeg", "video/mpeg"},
    Entry{".mpg", "video/mpeg"},
    Entry{".ndjson", "application/x-ndjson"},
    Entry{".oga", "audio/ogg"},
    Entry{".ogg", "audio/ogg"},
    Entry{".ogv", "video/ogg"},
    Entry{".opus", "audio/opus"},
    Entry{".pdf", "application/pdf"},
    Entry{".png", "image/png"},
    Entry{".ppt", "application/vnd.ms-powerpoint"},
    Entry{".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    Entry{".srt", "application/x-subrip"},
    Entry{".svg", "image/svg+xml"},
    Entry{".tar", "application/x-tar"},
    Entry{".tif", "image/tiff"},
    Entry{".tiff", "image/tiff"},
    Entry{".ts", "video/mp2t"},
    Entry{".tsv", "text/tab-separated-values; charset=utf-8"},
    Entry{".txt", "text/plain; charset=utf-8"},
    Entry{".vtt", "text/vtt; charset=utf-8"},
    Entry{".wasm", "application/wasm"},
    Entry{".wav", "audio/wav"},
    Entry{".weba", "audio/webm"},
    Entry{".webm", "video/webm"},
    Entry{".webp", "image/webp"},
    Entry{".xls", "application/vnd.ms-excel"},
    Entry{".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    Entry{".xml", "text/xml; charset=utf-8"},
    Entry{".yaml", "application/yaml"},
    Entry{".yml", "application/yaml"},
    Entry{".zip", "application/zip"},
};

// "type/subtype" lower-cased, without parameters or blanks.
std::string Essence(std::string_view media_type) {
  // Without a ";" find gives npos and substr keeps the whole text. "Image/JPEG; q=1" is cut to
  // "Image/JPEG" and becomes "image/jpeg".
  return base::ToLowerASCII(base::TrimSpace(media_type.substr(0, media_type.find(';'))));
}

}  // namespace

// The extension is neither trimmed nor given a dot: ".PNG" finds image/png, while "PNG" finds
// nothing.
std::string mediaTypeForExtension(std::string_view extension) {
  const std::string ext = base::ToLowerASCII(extension);
  for (const Entry& e : kTable) {
    if (e.extension == ext) return std::string(e.media_type);
  }
  return {};
}

std::vector<std::string> extensionsForMediaType(std::string_view media_type) {
  const std::string want = Essence(media_type);
  std::vector<std::string> out;
  // A value with nothing before its ";" names no type, so the table is not searched.
  if (want.empty()) return out;
  for (const Entry& e : kTable) {
    // The row is reduced as well; otherwise "text/html" would miss ".htm" and ".html", whose rows
    // carry a charset.
    if (Essence(e.media_type) == want) out.emplace_back(e.extension);
  }
  // Keeps the promised ascending order even if a row is added to the table out of place.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace veskcore::adapter
