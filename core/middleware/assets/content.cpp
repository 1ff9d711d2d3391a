// What a file's first bytes must be for the local-file route to serve it under its
// extension. The route serves pictures, audio and video, and fonts; a file is served when
// its first bytes are of the kind its extension names. Within a kind any known format is
// taken (a PNG saved as .jpg, an M4A named .mp3): the browser reads the content, and such
// files are common among the user's own media.
#include <array>

#include "base/ascii.h"
#include "core/middleware/assets/assets.h"

namespace corvanta::middleware::assets {

namespace {

using Bytes = std::string_view;

bool at(Bytes b, size_t off, Bytes want) { return b.size() >= off + want.size() && b.substr(off, want.size()) == want; }
unsigned char byte(Bytes b, size_t i) { return static_cast<unsigned char>(b[i]); }

// ID3v2 tag in front of MP3, AAC, FLAC and APE audio.
bool id3(Bytes b) { return at(b, 0, "ID3") && b.size() >= 10 && byte(b, 3) < 0xFF && byte(b, 4) < 0xFF; }

// An MPEG audio frame header: sync, a version, a layer, a bitrate and a sample rate that exist.
bool mpeg_audio_frame(Bytes b) {
  if (b.size() < 4 || byte(b, 0) != 0xFF || (byte(b, 1) & 0xE0) != 0xE0) return false;
  unsigned version = (byte(b, 1) >> 3) & 3, layer = (byte(b, 1) >> 1) & 3;
  unsigned bitrate = byte(b, 2) >> 4, rate = (byte(b, 2) >> 2) & 3;
  return version != 1 && layer != 0 && bitrate != 0xF && rate != 3;
}

// An AAC ADTS frame header: sync, layer 0, a sampling frequency that exists.
bool adts(Bytes b) {
  return b.size() >= 4 && byte(b, 0) == 0xFF && (byte(b, 1) & 0xF6) == 0xF0 && ((byte(b, 2) >> 2) & 0xF) < 13;
}

// An ISO base media file (MP4, MOV, M4A, 3GP) opens with one of these boxes.
bool iso_media(Bytes b) {
  static constexpr std::array<Bytes, 10> boxes = {"ftyp", "moov", "mdat", "free", "skip",
                                                  "wide", "pnot", "styp", "moof", "sidx"};
  for (Bytes box : boxes)
    if (at(b, 4, box)) return true;
  return false;
}

bool riff(Bytes b, Bytes form) { return (at(b, 0, "RIFF") || at(b, 0, "RF64") || at(b, 0, "BW64")) && at(b, 8, form); }

bool audio_or_video(Bytes b) {
  static const std::string asf("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
  return iso_media(b) || at(b, 0, "\x1A\x45\xDF\xA3") || riff(b, "AVI ") || riff(b, "WAVE") || at(b, 0, asf) ||
         at(b, 0, "FLV\x01") || at(b, 0, "OggS") || at(b, 0, "fLaC") || at(b, 0, "MAC ") || at(b, 0, "ADIF") ||
         id3(b) || mpeg_audio_frame(b) || adts(b);
}

// An SVG drawing: markup (after an optional byte-order mark and blanks) whose first element
// is <svg>, after the XML declaration, comments and a doctype.
bool svg(Bytes b) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
  for (;;) {
    while (!b.empty() && blank(b.front())) b.remove_prefix(1);
    if (b.starts_with("<?") || b.starts_with("<!")) {
      Bytes end = ">";
      if (b.starts_with("<!--")) {
        end = "-->";
      } else if (b.starts_with("<!DOCTYPE")) {
        // A doctype with an internal subset ends at "]>".
        size_t open = b.find('['), close = b.find('>');
        if (open != Bytes::npos && open < close) end = "]>";
      }
      size_t close = b.find(end);
      if (close == Bytes::npos) return false;
      b.remove_prefix(close + end.size());
      continue;
    }
    return b.size() > 4 && b.starts_with("<svg") && (blank(b[4]) || b[4] == '>' || b[4] == '/');
  }
}

bool picture(Bytes b) {
  return at(b, 0, "\xFF\xD8\xFF") || at(b, 0, "\x89PNG\r\n\x1A\n") || at(b, 0, "GIF87a") || at(b, 0, "GIF89a") ||
         (at(b, 0, "BM") && b.size() >= 14 && at(b, 6, std::string_view("\0\0\0\0", 4))) || riff(b, "WEBP") ||
         ((at(b, 0, std::string_view("\0\0\x01\0", 4)) || at(b, 0, std::string_view("\0\0\x02\0", 4))) &&
          b.size() >= 6 && (byte(b, 4) | byte(b, 5)) != 0);
}

bool font(Bytes b) {
  return at(b, 0, std::string_view("\0\x01\0\0", 4)) || at(b, 0, "OTTO") || at(b, 0, "true") || at(b, 0, "typ1") ||
         at(b, 0, "ttcf");
}

}  // namespace

bool ContentMatchesExtension(std::string_view ext, std::string_view first_bytes) {
  static constexpr std::array<Bytes, 7> pictures = {".jpg", ".jpeg", ".png", ".gif", ".bmp", ".webp", ".ico"};
  static constexpr std::array<Bytes, 17> media = {".mp4",  ".avi", ".mov", ".wmv", ".flv", ".mkv",
                                                  ".webm", ".m4v", ".3gp", ".mp3", ".wav", ".flac",
                                                  ".aac",  ".ogg", ".m4a", ".wma", ".ape"};
  std::string e = ascii::to_lower(ext);
  for (Bytes p : pictures)
    if (e == p) return picture(first_bytes);
  if (e == ".svg") return svg(first_bytes);
  for (Bytes m : media)
    if (e == m) return audio_or_video(first_bytes);
  if (e == ".ttf" || e == ".otf") return font(first_bytes);
  return false;
}

}  // namespace corvanta::middleware::assets
