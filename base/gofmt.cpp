/*
 * Turns a Go-style format string and type-erased arguments into text, and supplies the quoting,
 * float and duration text this needs. The format function walks the string once, reads flags,
 * width and precision into a Spec, builds a body for the verb from the next argument and hands it
 * to pad. Except for %e and %f with a set precision, finite floats pass through decimal digits
 * plus a point position, which fmt_e and fmt_f lay out without rounding; the rounding is left to
 * to_chars. Mistakes in the format or its arguments appear in the output as %! notes instead of
 * failing.
 */
#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace corvanta {

namespace {

const char kHex[] = "0123456789abcdef";

void append_quoted_rune_escape(std::string& out, char32_t r) {
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kHex[(r >> 4) & 0xF];
    out += kHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    // Takes four bits at a time, highest first: for U+2028 the shifts 12, 8, 4 and 0 give 2, 0, 2
    // and 8.
    for (int s = 12; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += kHex[(r >> s) & 0xF];
  }
}

// Shortest decimal digits and decimal-point position of |f| (digits "d1d2..", value 0.d1d2.. x 10^dp).
struct Digits {
  std::string d;
  int dp = 0;
};

// The digits of to_chars' scientific text ("1.2500e+02"), trailing zeros dropped.
Digits scientific_digits(std::string_view s) {
  auto e = s.find('e');
  Digits out;
  for (char c : s.substr(0, e))
    if (c != '.') out.d += c;
  int exp = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus has to be stepped over. The text
  // must contain an 'e', which is one reason format_float returns early for NaN and infinities.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (out.d.size() > 1 && out.d.back() == '0') out.d.pop_back();
  // The text has its point after the first digit while dp counts from in front of it, hence one
  // more: "1.2500e+02" gives the digits 125 and dp 3, that is 0.125 x 10^3.
  out.dp = exp + 1;
  return out;
}

// A 32-bit value is converted as a float: 0.1f then yields the single digit 1, where the same
// value widened to double would need 10000000149011612. The sign is dropped here and reaches the
// layout functions separately.
Digits shortest_digits(double f, int bits) {
  char buf[64];
  std::to_chars_result r =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(std::fabs(f)), std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  Digits out = scientific_digits(std::string_view(buf, r.ptr - buf));
  if (out.d == "0") out.dp = 0;
  return out;
}

// Writes one digit, prec more after the point, and the exponent. Missing digits become zeros and
// surplus ones are cut without rounding, so callers pass the digit count minus one.
std::string fmt_e(bool neg, const Digits& dg, int prec, char ech) {
  std::string out;
  if (neg) out += '-';
  out += dg.d.empty() ? '0' : dg.d[0];
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) out += i < int(dg.d.size()) ? dg.d[i] : '0';
  }
  out += ech;
  int exp = dg.d == "0" ? 0 : dg.dp - 1;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent has at least two digits, as in Go: 5 is written as e+05, while 123 stays e+123.
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// dp says how many digits stand before the point: 125 with dp 1 gives 1.25 at prec 2, and the
// digit 1 with dp 3 is filled up to 100.
std::string fmt_f(bool neg, const Digits& dg, int prec) {
  std::string out;
  if (neg) out += '-';
  if (dg.dp > 0) {
    for (int i = 0; i < dg.dp; ++i) out += i < int(dg.d.size()) ? dg.d[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; ++i) {
      // A negative index is a zero between the point and the first digit: for 5 with dp -1, j runs
      // -1, 0 and gives 0.05.
      int j = dg.dp + i;
      out += (j < 0 || j >= int(dg.d.size())) ? '0' : dg.d[j];
    }
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::decode(s.substr(i));
    // A U+FFFD really present in the text takes three bytes in UTF-8, so the size of 1 tells a
    // broken byte apart from it. Such a byte is written by its value, 0xE9 as \xe9, and decoding
    // resumes at the next byte.
    if (d.rune == utf8::kRuneError && d.size == 1) {
      out += "\\x";
      out += kHex[(static_cast<unsigned char>(s[i]) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(s[i]) & 0xF];
      i += 1;
      continue;
    }
    char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (utf8::is_print(r)) {
      out.append(s.substr(i, d.size));
    } else {
      append_quoted_rune_escape(out, r);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string format_float(double f, char fmt, int prec, int bits) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // signbit rather than f < 0, so that negative zero keeps its sign and prints as "-0".
  bool neg = std::signbit(f);
  if (prec >= 0 && (fmt == 'f' || fmt == 'e' || fmt == 'E')) {
    char buf[512];
    // f goes in with its sign, so neg isn't needed on this path.
    auto r = std::to_chars(buf, buf + sizeof buf, f,
                           fmt == 'f' ? std::chars_format::fixed : std::chars_format::scientific, prec);
    std::string out(buf, r.ptr - buf);
    if (fmt == 'E')
      for (auto& c : out)
        if (c == 'e') c = 'E';
    return out;
  }
  if (prec >= 0) {
    // %g with a precision: round to prec significant digits, then choose the layout.
    if (prec == 0) prec = 1;
    char buf[512];
    // One digit stands before the point, so prec - 1 after it makes prec significant digits.
    // Rounding has to precede the layout choice because it can raise the exponent: 999.6 at prec 3
    // becomes 1.00e+03 and prints as 1e+03, not 1000.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific, prec - 1);
    Digits dg = scientific_digits(std::string_view(buf, r.ptr - buf));
    const int exp = dg.dp - 1;
    int eprec = prec;
    if (eprec > int(dg.d.size()) && int(dg.d.size()) >= dg.dp) eprec = int(dg.d.size());
    if (exp < -4 || exp >= eprec) return fmt_e(neg, dg, int(dg.d.size()) - 1, fmt == 'G' ? 'E' : 'e');
    // Small values down to exponent -4 stay in plain layout: 0.0001234 at prec 3 has the digits
    // 123 and dp -3, so six places give 0.000123.
    return fmt_f(neg, dg, std::max(int(dg.d.size()) - dg.dp, 0));
  }
  Digits dg = shortest_digits(f, bits);
  int nd = int(dg.d.size());
  switch (fmt) {
    case 'e':
    case 'E':
      return fmt_e(neg, dg, nd - 1, fmt);
    case 'f':
      // Zero has no significant digits: "0", never "0.0".
      return fmt_f(neg, dg, dg.d == "0" ? 0 : std::max(nd - dg.dp, 0));
    default: {
      // Go decides the shortest %g layout with a precision of 6.
      if (dg.d == "0") return neg ? "-0" : "0";
      int exp = dg.dp - 1;
      // 100000 has exponent 5 and is written out in full; 1000000 has exponent 6 and becomes
      // 1e+06.
      if (exp < -4 || exp >= 6) return fmt_e(neg, dg, nd - 1, fmt == 'G' ? 'E' : 'e');
      return fmt_f(neg, dg, std::max(nd - dg.dp, 0));
    }
  }
}

// Fills the buffer from its end towards the front, so units are written before their numbers and w
// marks the start of the text. The longest result, -2562047h47m16.854775808s, takes 25 of the 40
// bytes.
std::string duration_string(int64_t d) {
  char buf[40];
  int w = sizeof buf;
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest int64_t, where
  // -d would overflow.
  uint64_t u = d < 0 ? uint64_t(0) - uint64_t(d) : uint64_t(d);
  bool neg = d < 0;
  // Writes the lowest prec decimal digits of v as a fraction without trailing zeros and returns
  // the rest: 1500 with prec 3 writes ".5" and returns 1. If those digits are all zero, the point
  // is left out too.
  auto fmt_frac = [&](uint64_t v, int prec) -> uint64_t {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = int(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = char('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  };
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    } else if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The micro sign is C2 B5 in UTF-8; its bytes go in last one first because the buffer is
      // filled backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    // For 3723500000000 this writes ".5" and leaves 3723 seconds: 3 seconds, then 62 minutes, of
    // which 2 are written and 1 hour remains, giving 1h2m3.5s. Hours are the largest unit and
    // aren't split into days.
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace gofmt {

namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  // -1 stands for no width, which pad treats like a body that is already wide enough.
  int width = -1;
  // -1 stands for no precision and must stay distinct from 0, since "%.0f" asks for no decimals
  // while "%f" gets six.
  int prec = -1;
};

// The plain text of an argument without flags or precision. It also fills the %! notes, so every
// kind needs a text here even where no verb would accept it.
std::string value_text(const Arg& a) {
  switch (a.kind) {
    case Arg::Nil:
      return "<nil>";
    case Arg::Bool:
      return a.b ? "true" : "false";
    case Arg::Int:
      return std::to_string(a.i);
    case Arg::Uint:
      return std::to_string(a.u);
    case Arg::Float:
      return format_float(a.f, 'g', -1, 64);
    case Arg::Float32:
      return format_float(a.f, 'g', -1, 32);
    case Arg::Str:
      return std::string(a.s);
    case Arg::Err:
      return a.err->message();
    case Arg::Text:
      return a.owned;
  }
  return {};
}

// Puts a mismatch into the output: %d given the string hi yields %!d(string=hi). A nil argument
// has no type name, so it gets the shorter form.
std::string bad_verb(char verb, const Arg& a) {
  if (a.kind == Arg::Nil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + std::string(a.type) + "=" + value_text(a) + ")";
}

// Widens body to the width in characters rather than bytes, so non-ASCII text lines up. A body
// that is too long is written whole, never cut.
void pad(std::string& out, const std::string& body, const Spec& sp, bool numeric) {
  int len = int(utf8::count(body));
  if (sp.width <= len) {
    out += body;
    return;
  }
  int n = sp.width - len;
  if (sp.minus) {
    out += body;
    out.append(n, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: -42 with "%06d" becomes -00042.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(n, '0');
    out += body.substr(sign);
  } else if (sp.zero && !numeric) {
    out.append(n, '0');
    out += body;
  } else {
    out.append(n, ' ');
    out += body;
  }
}

// Builds the digits from the right, then adds precision zeros, the hex prefix and the sign, each
// in front of what is there. That order makes "%#.4x" of 255 come out as 0x00ff and "%+.3d" of 7
// as +007.
std::string int_text(const Arg& a, int base, bool upper, const Spec& sp) {
  bool neg = a.kind == Arg::Int && a.i < 0;
  // The unsigned subtraction also covers the smallest int64_t, which has no positive counterpart.
  uint64_t u = a.kind == Arg::Int ? (neg ? uint64_t(0) - uint64_t(a.i) : uint64_t(a.i)) : a.u;
  std::string digits;
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  if (u == 0) digits = "0";
  while (u > 0) {
    digits.insert(digits.begin(), set[u % base]);
    u /= base;
  }
  if (sp.prec >= 0 && int(digits.size()) < sp.prec) digits.insert(0, sp.prec - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (neg)
    digits.insert(digits.begin(), '-');
  else if (sp.plus)
    digits.insert(digits.begin(), '+');
  else if (sp.space)
    digits.insert(digits.begin(), ' ');
  return digits;
}

std::string float_text(const Arg& a, char verb, const Spec& sp) {
  int bits = a.kind == Arg::Float32 ? 32 : 64;
  char fmt = verb == 'v' ? 'g' : (verb == 'F' ? 'f' : verb);
  int prec = sp.prec;
  // Six decimals are the default for these verbs; %g and %v keep -1, which makes format_float
  // write the shortest digits that read back as the same value.
  if (prec < 0 && (fmt == 'e' || fmt == 'E' || fmt == 'f')) prec = 6;
  std::string s = format_float(a.f, fmt, prec, bits);
  if (s[0] != '-' && s != "NaN") {
    if (s == "+Inf") {
      if (!sp.plus) s = sp.space ? " Inf" : "Inf";
    } else if (sp.plus) {
      s.insert(s.begin(), '+');
    } else if (sp.space) {
      s.insert(s.begin(), ' ');
    }
  }
  return s;
}

// A precision limits how much text is kept. For %q the cut comes before quoting, so it can't split
// an escape or lose the closing quote.
std::string string_text(std::string_view s, const Spec& sp) {
  if (sp.prec >= 0) return std::string(utf8::cut(s, size_t(sp.prec)));
  return std::string(s);
}

}  // namespace

// Each verb other than %% takes the next argument in order. wrapped collects the errors given to
// %w, in the order they appear; it is null when called for sprintf.
std::string format(std::string_view fmt, std::vector<Arg>& args, std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    // Flags may come in any order and repeat. A minus cancels the zero flag whichever comes first,
    // so "%-05d" and "%0-5d" both pad on the right with spaces.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        sp.minus = true, sp.zero = false;
      else if (f == '+')
        sp.plus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == '0')
        sp.zero = !sp.minus;
      else if (f == ' ')
        sp.space = true;
      else
        break;
    }
    // With '*' the number is taken from the next argument, ahead of the one the verb formats:
    // "%*d" with 5 and 42 gives 42 after three spaces. If there are neither digits nor a star, v
    // keeps its value.
    auto read_num = [&](int& v) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (argi < args.size() && (args[argi].kind == Arg::Int || args[argi].kind == Arg::Uint)) {
          v = int(args[argi].kind == Arg::Int ? args[argi].i : int64_t(args[argi].u));
          ++argi;
        } else {
          out += "%!(BADWIDTH)";
        }
        return;
      }
      int n = 0;
      bool any = false;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') n = n * 10 + (fmt[i++] - '0'), any = true;
      if (any) v = n;
    };
    read_num(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits means precision 0, so this must be set before read_num, which
      // leaves it alone when it finds no number.
      sp.prec = 0;
      read_num(sp.prec);
    }
    // A format that ends inside a directive, such as "100%", gives 100%!(NOVERB).
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    // Handled before the argument check, since %% takes no argument and must work when none are
    // left.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    Arg& a = args[argi++];
    std::string body;
    bool numeric = false;
    switch (verb) {
      case 'v':
        if (a.kind == Arg::Float || a.kind == Arg::Float32) {
          body = float_text(a, 'v', sp), numeric = true;
        } else if (a.kind == Arg::Int || a.kind == Arg::Uint) {
          body = int_text(a, 10, false, sp), numeric = true;
        } else {
          body = value_text(a);
        }
        break;
      case 'w':
        // The cause is copied into wrapped for errorf to attach. Without a list, as in sprintf,
        // the same verb gives a %!w(...) note, because the cause would be lost.
        if (a.kind == Arg::Err && wrapped) {
          wrapped->push_back(*a.err);
          body = a.err->message();
        } else if (a.kind == Arg::Err) {
          body = "%!w(" + a.err->message() + ")";
        } else {
          body = bad_verb('w', a);
        }
        break;
      case 's':
        if (a.kind == Arg::Str || a.kind == Arg::Err || a.kind == Arg::Text)
          body = string_text(value_text(a), sp);
        else
          body = bad_verb('s', a);
        break;
      case 'q':
        if (a.kind == Arg::Str || a.kind == Arg::Err || a.kind == Arg::Text) {
          body = quote(string_text(value_text(a), sp));
        } else if (a.kind == Arg::Int || a.kind == Arg::Uint) {
          char32_t r = char32_t(a.kind == Arg::Int ? a.i : int64_t(a.u));
          // quote leaves a single quote unescaped, so it needs its own case; other runes reuse
          // quote with the outer double quotes swapped for single ones.
          if (r == '\'')
            body = "'\\''";
          else {
            std::string q = quote(utf8::encode(r));
            body = "'" + q.substr(1, q.size() - 2) + "'";
          }
        } else {
          body = bad_verb('q', a);
        }
        break;
      case 'd':
        if (a.kind == Arg::Int || a.kind == Arg::Uint)
          body = int_text(a, 10, false, sp), numeric = true;
        else
          body = bad_verb('d', a);
        break;
      case 'x':
      case 'X':
        if (a.kind == Arg::Int || a.kind == Arg::Uint) {
          body = int_text(a, 16, verb == 'X', sp), numeric = true;
        } else if (a.kind == Arg::Str || a.kind == Arg::Err || a.kind == Arg::Text) {
          std::string s = value_text(a);
          const char* set = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
          // Text is dumped byte by byte, two digits each, so "hi" becomes 6869. unsigned char
          // keeps bytes from 0x80 up from giving a negative index.
          for (unsigned char ch : s) body += set[ch >> 4], body += set[ch & 0xF];
        } else {
          body = bad_verb(verb, a);
        }
        break;
      case 'o':
      case 'b':
        if (a.kind == Arg::Int || a.kind == Arg::Uint)
          body = int_text(a, verb == 'o' ? 8 : 2, false, sp), numeric = true;
        else
          body = bad_verb(verb, a);
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        if (a.kind == Arg::Float || a.kind == Arg::Float32)
          body = float_text(a, verb, sp), numeric = true;
        else
          body = bad_verb(verb, a);
        break;
      case 't':
        if (a.kind == Arg::Bool)
          body = a.b ? "true" : "false";
        else
          body = bad_verb('t', a);
        break;
      case 'c':
        if (a.kind == Arg::Int || a.kind == Arg::Uint)
          body = utf8::encode(char32_t(a.kind == Arg::Int ? a.i : int64_t(a.u)));
        else
          body = bad_verb('c', a);
        break;
      default:
        body = bad_verb(verb, a);
    }
    pad(out, body, sp, numeric);
  }
  // Arguments no verb used are listed rather than dropped: the format "a" with the argument 1
  // gives a%!(EXTRA int=1).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (args[k].kind == Arg::Nil)
        out += "<nil>";
      else
        out += std::string(args[k].type) + "=" + value_text(args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace gofmt
}  // namespace corvanta
