#include "platform/filepath.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/strings.h"

namespace kovra::platform::filepath {
namespace {

bool IsSep(char c, Style style) { return c == '/' || (style == Style::Windows && c == '\\'); }

bool SameName(std::string_view a, std::string_view b, Style style) {
  return style == Style::Windows ? strings::EqualFold(a, b) : a == b;
}

// Whether path starts with prefix (ASCII, any case, '/' and '\' alike) and
// the prefix ends there or at a separator.
bool HasPrefixElement(std::string_view path, std::string_view prefix) {
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = path[i];
    char b = prefix[i];
    if (a == '/') a = '\\';
    if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
    if (a != b) return false;
  }
  return path.size() == prefix.size() || IsSep(path[prefix.size()], Style::Windows);
}

// The end of a "host\share" pair that starts at `from`: the index of the
// separator after the share, or the end of the path.
std::size_t UncEnd(std::string_view path, std::size_t from) {
  int seen = 0;
  for (std::size_t i = from; i < path.size(); ++i) {
    if (IsSep(path[i], Style::Windows) && ++seen == 2) return i;
  }
  return path.size();
}

std::size_t VolumeLength(std::string_view path, Style style) {
  if (style != Style::Windows) return 0;
  if (path.size() >= 2 && path[1] == ':') return 2;  // a drive, whatever the letter
  if (path.size() < 2 || !IsSep(path[0], style)) return 0;
  // Device paths name the UNC share or the device as part of the volume, so
  // that "..", however many, never climbs above it.
  if (HasPrefixElement(path, "\\\\?\\UNC") || HasPrefixElement(path, "\\\\.\\UNC")) return UncEnd(path, 8);
  if (HasPrefixElement(path, "\\\\?") || HasPrefixElement(path, "\\\\.") || HasPrefixElement(path, "\\??")) {
    if (path.size() == 3) return 3;
    std::size_t i = 4;
    while (i < path.size() && !IsSep(path[i], style)) ++i;
    return i;
  }
  if (IsSep(path[1], style)) return UncEnd(path, 2);
  return 0;
}

bool IsUncVolume(std::string_view volume, Style style) {
  return volume.size() > 2 && IsSep(volume[0], style) && IsSep(volume[1], style);
}

std::string WithSeparators(std::string_view text, Style style) {
  std::string out(text);
  if (style == Style::Windows) std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

char Separator(Style style) { return style == Style::Windows ? '\\' : '/'; }

bool IsSeparator(char c, Style style) { return IsSep(c, style); }

std::string_view VolumeName(std::string_view path, Style style) { return path.substr(0, VolumeLength(path, style)); }

bool IsAbs(std::string_view path, Style style) {
  if (style != Style::Windows) return !path.empty() && path[0] == '/';
  const std::size_t v = VolumeLength(path, style);
  if (v == 0) return false;
  // A UNC or device volume is absolute by itself ("\\host\share").
  if (IsSep(path[0], style)) return true;
  return path.size() > v && IsSep(path[v], style);
}

std::string Clean(std::string_view path, Style style) {
  const std::size_t v = VolumeLength(path, style);
  const std::string volume = WithSeparators(path.substr(0, v), style);
  const std::string_view rest = path.substr(v);
  const char sep = Separator(style);
  if (rest.empty()) {
    // "\\host\share" is a whole path; "C:" is the drive's current folder.
    if (IsUncVolume(volume, style)) return volume;
    return volume + ".";
  }
  const bool rooted = IsSep(rest[0], style);
  std::string out;
  std::size_t r = 0;
  // out[0:floor] may not be removed by "..": the root, or leading ".." of a
  // relative path.
  std::size_t floor = 0;
  if (rooted) {
    out.push_back(sep);
    r = 1;
    floor = 1;
  }
  const std::size_t n = rest.size();
  while (r < n) {
    if (IsSep(rest[r], style)) {
      ++r;
    } else if (rest[r] == '.' && (r + 1 == n || IsSep(rest[r + 1], style))) {
      ++r;
    } else if (rest[r] == '.' && rest[r + 1] == '.' && (r + 2 == n || IsSep(rest[r + 2], style))) {
      r += 2;
      if (out.size() > floor) {
        std::size_t w = out.size() - 1;
        while (w > floor && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back(sep);
        out += "..";
        floor = out.size();
      }
    } else {
      if (out.size() > (rooted ? 1u : 0u)) out.push_back(sep);
      while (r < n && !IsSep(rest[r], style)) out.push_back(rest[r++]);
    }
  }
  if (out.empty()) out = ".";
  if (style == Style::Windows && volume.empty()) {
    if (!rooted) {
      // Cleaning must not turn a relative path into a drive path.
      const std::string_view first = std::string_view(out).substr(0, out.find(sep));
      if (first.find(':') != std::string_view::npos) out = ".\\" + out;
    } else if (HasPrefixElement(out, "\\??")) {
      // Nor a rooted one into an NT object path.
      out = "\\." + out;
    }
  }
  return volume + out;
}

std::string Join(std::initializer_list<std::string_view> elems, Style style) {
  std::string out;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!out.empty()) {
      const char last = out.back();
      if (IsSep(last, style)) {
        // Never let two elements meet at their separators: "" + "\host"
        // would read as a UNC path that neither element was.
        while (!e.empty() && IsSep(e.front(), style)) e.remove_prefix(1);
        // Nor "" + "??" as an NT object path.
        if (style == Style::Windows && out.size() == 1 && HasPrefixElement(e, "??")) out += ".\\";
      } else if (!(style == Style::Windows && last == ':')) {
        // (After "C:" no separator: "C:" + "x" stays drive-relative.)
        out.push_back(Separator(style));
      }
    }
    out += e;
  }
  if (out.empty()) return out;
  return Clean(out, style);
}

std::string Base(std::string_view path, Style style) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back(), style)) path.remove_suffix(1);
  path.remove_prefix(VolumeLength(path, style));
  std::size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1], style)) --i;
  path.remove_prefix(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

std::string Dir(std::string_view path, Style style) {
  const std::size_t v = VolumeLength(path, style);
  std::size_t i = path.size();
  while (i > v && !IsSep(path[i - 1], style)) --i;
  const std::string folder = Clean(path.substr(v, i - v), style);
  const std::string volume = WithSeparators(path.substr(0, v), style);
  if (folder == "." && IsUncVolume(volume, style)) return volume;
  return volume + folder;
}

Result<std::string> Rel(std::string_view basePath, std::string_view targetPath, Style style) {
  const std::string baseVolume(VolumeName(basePath, style));
  const std::string targetVolume(VolumeName(targetPath, style));
  const std::string cleanBase = Clean(basePath, style);
  const std::string cleanTarget = Clean(targetPath, style);
  if (SameName(cleanTarget, cleanBase, style)) return std::string(".");
  std::string_view b = std::string_view(cleanBase).substr(baseVolume.size());
  std::string_view t = std::string_view(cleanTarget).substr(targetVolume.size());
  if (b == ".") b = {};
  if (t == ".") t = {};
  const char sep = Separator(style);
  // A bare UNC volume is its share's root.
  const bool baseRooted = (!b.empty() && b[0] == sep) || (b.empty() && IsUncVolume(baseVolume, style));
  const bool targetRooted = (!t.empty() && t[0] == sep) || (t.empty() && IsUncVolume(targetVolume, style));
  if (baseRooted != targetRooted || !SameName(baseVolume, targetVolume, style)) {
    return Fail(Errorf("%w from %s to %s", ErrNotRelative, basePath, targetPath));
  }
  if (!b.empty() && b[0] == sep) b.remove_prefix(1);
  if (!t.empty() && t[0] == sep) t.remove_prefix(1);
  // Skip the elements both share.
  while (!b.empty() && !t.empty()) {
    const std::size_t bi = std::min(b.find(sep), b.size());
    const std::size_t ti = std::min(t.find(sep), t.size());
    if (!SameName(b.substr(0, bi), t.substr(0, ti), style)) break;
    b.remove_prefix(std::min(bi + 1, b.size()));
    t.remove_prefix(std::min(ti + 1, t.size()));
  }
  if (b.substr(0, std::min(b.find(sep), b.size())) == "..") {
    // The base climbs above where the target is: no way down to it.
    return Fail(Errorf("%w from %s to %s", ErrNotRelative, basePath, targetPath));
  }
  std::string out;
  if (!b.empty()) {
    out = "..";
    for (const char c : b) {
      if (c == sep) {
        out.push_back(sep);
        out += "..";
      }
    }
    if (!t.empty()) out.push_back(sep);
  }
  out += t;
  return out;
}

bool Equal(std::string_view a, std::string_view b, Style style) {
  return SameName(Clean(a, style), Clean(b, style), style);
}

}  // namespace kovra::platform::filepath
