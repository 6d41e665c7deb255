#include "selfupdate/guarded.h"

#include <array>
#include <optional>

#include "base/encoding.h"
#include "base/format.h"
#include "crypto/crypto.h"
#include "platform/filepath.h"
#include "platform/rooted.h"
#include "selfupdate/errors.h"

namespace kovra::selfupdate {

namespace fp = platform::filepath;

struct SecureFileAccess {
  static SecureFile Make(platform::File f, std::string path, std::string_view root, std::string_view name,
                         std::string hash, std::int64_t size, platform::FileMode mode) {
    SecureFile s;
    s.file_ = std::move(f);
    s.path_ = std::move(path);
    s.root_ = std::string(root);
    s.name_ = std::string(name);
    s.hash_ = std::move(hash);
    s.size_ = size;
    s.mode_ = mode;
    return s;
  }
  static void SetHash(SecureFile& s, std::string h) { s.hash_ = std::move(h); }
  static void SetSize(SecureFile& s, std::int64_t n) { s.size_ = n; }
};

namespace {

constexpr std::size_t HashBufferSize = 256 * 1024;  // bytes read per step while hashing

// Streams a reader through SHA-256; the digest as lowercase hex.
Result<std::string> HashReader(io::Reader& r) {
  crypto::Hasher h(crypto::HashAlgo::Sha256);
  std::vector<std::uint8_t> buf(HashBufferSize);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (errors::Is(n.error(), io::ErrEOF)) break;
      return Fail(n.error());
    }
    h.Update(ByteView(buf.data(), *n));
  }
  return hex::Encode(h.Finish());
}

Result<platform::Root> OpenRootDir(std::string_view root) {
  return platform::Root::Open(fp::Clean(root));
}

}  // namespace

void RecordVerified(SecureFile& file, std::string hash, std::int64_t size) {
  SecureFileAccess::SetHash(file, std::move(hash));
  SecureFileAccess::SetSize(file, size);
}

Result<bool> RootIsReparse(std::string_view path) {
  auto info = platform::Lstat(path);
  if (!info) return Fail(info.error());
  return info->ReparsePoint;
}

Error ValidateRoot(std::string_view rootIn) {
  if (!fp::IsAbs(rootIn)) return errors::New("selfupdate: root must be absolute");
  std::string root = fp::Clean(rootIn);
  auto info = platform::Lstat(root);
  if (!info) return Errorf("lstat root %s: %w", root, info.error());
  if (info->Mode.IsSymlink()) return Errorf("root %s is a symlink or reparse point", root);
  if (!info->IsDir()) return Errorf("root %s is not a directory", root);
  auto reparse = RootIsReparse(root);
  if (!reparse) return Errorf("inspect root %s: %w", root, reparse.error());
  if (*reparse) return Errorf("root %s is a reparse point", root);
  auto resolved = platform::RealPath(root);
  if (!resolved) return Errorf("resolve root %s: %w", root, resolved.error());
  if (!fp::Equal(*resolved, root)) return Errorf("root %s resolves through a symlink or reparse point to %s", root, *resolved);
  return Error();
}

Result<std::string> RootedChild(std::string_view rootIn, std::string_view name) {
  if (rootIn.empty() || !fp::IsAbs(rootIn)) return Fail(errors::New("selfupdate: root must be absolute"));
  std::string root = fp::Clean(rootIn);
  if (name.empty() || name == "." || name == ".." || fp::Base(name) != name ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return Fail(Errorf("path %q is not a direct child of %s", name, root));
  }
  return fp::Join(root, name);
}

Result<std::pair<std::string, platform::FileInfo>> CheckPath(std::string_view root, std::string_view name) {
  auto path = RootedChild(root, name);
  if (!path) return Fail(path.error());
  auto info = platform::Lstat(*path);
  if (!info) return Fail(Errorf("lstat %s: %w", *path, info.error()));
  if (info->Mode.IsSymlink()) return Fail(Errorf("%s is a symlink or reparse point", *path));
  if (!info->IsRegular()) return Fail(Errorf("%s is not a regular file", *path));
  auto resolved = platform::RealPath(*path);
  if (!resolved) return Fail(Errorf("resolve %s: %w", *path, resolved.error()));
  if (!fp::Equal(*resolved, *path)) {
    return Fail(Errorf("%s resolves through a symlink or reparse point to %s", *path, *resolved));
  }
  if (info->ReparsePoint) return Fail(Errorf("%s is a reparse point", *path));
  return std::pair{*path, *info};
}

Result<SecureFile> OpenSecure(std::string_view root, std::string_view name) {
  if (Error err = ValidateRoot(root)) return Fail(err);
  auto checked = CheckPath(root, name);
  if (!checked) return Fail(checked.error());
  const auto& [path, info] = *checked;
  auto dir = OpenRootDir(root);
  if (!dir) return Fail(Errorf("open %s: %w", path, dir.error()));
  auto f = dir->OpenFile(name, platform::OpenFlags::Read);
  dir->Close().Ignore();
  if (!f) return Fail(Errorf("open %s: %w", path, f.error()));
  auto hash = HashReader(*f);
  if (!hash) return Fail(Errorf("hash %s: %w", path, hash.error()));
  if (auto pos = f->Seek(0, 0); !pos) return Fail(Errorf("seek %s: %w", path, pos.error()));
  return SecureFileAccess::Make(std::move(*f), path, root, name, *hash, info.Size, info.Mode);
}

Result<SecureFile> CreateSecure(std::string_view root, std::string_view name, std::uint32_t perm) {
  if (Error err = ValidateRoot(root)) return Fail(err);
  auto path = RootedChild(root, name);
  if (!path) return Fail(path.error());
  auto existing = platform::Lstat(*path);
  if (existing) return Fail(Errorf("create %s: file already exists", *path));
  if (!errors::Is(existing.error(), os::ErrNotExist)) return Fail(Errorf("lstat %s: %w", *path, existing.error()));
  auto dir = OpenRootDir(root);
  if (!dir) return Fail(Errorf("create %s: %w", *path, dir.error()));
  auto f = dir->OpenFile(name, platform::OpenFlags::ReadWrite | platform::OpenFlags::Create |
                                   platform::OpenFlags::Exclusive, perm);
  dir->Close().Ignore();
  if (!f) return Fail(Errorf("create %s: %w", *path, f.error()));
  auto st = f->Stat();
  if (!st) return Fail(Errorf("stat %s: %w", *path, st.error()));
  return SecureFileAccess::Make(std::move(*f), *path, root, name, "", 0, st->Mode);
}

Error ReplaceSecure(std::string_view root, SecureFile& source, std::string_view targetName) {
  if (source.Path().empty()) return errors::New("selfupdate: source is nil");
  if (source.Root() != root) return Errorf("rename %s: source is outside %s", source.Path(), root);
  auto target = RootedChild(root, targetName);
  if (!target) return Errorf("rename %s -> %s: %w", source.Path(), "", target.error());
  auto info = platform::Lstat(*target);
  if (info) {
    auto resolved = platform::RealPath(*target);
    if (!resolved || !fp::Equal(*resolved, *target) || info->Mode.IsSymlink() || info->ReparsePoint) {
      return Errorf("rename %s -> %s: target is a symlink or reparse point", source.Path(), *target);
    }
  } else if (!errors::Is(info.error(), os::ErrNotExist)) {
    return Errorf("lstat %s: %w", *target, info.error());
  }
  auto again = HashPath(source.Path());
  if (!again) return Errorf("hash %s before rename: %w", source.Path(), again.error());
  if (!source.Hash().empty() && !crypto::ConstantTimeEqual(io::Bytes(*again), io::Bytes(source.Hash()))) {
    return Errorf("rename %s -> %s: source changed after verification", source.Path(), *target);
  }
  source.Close();
  auto dir = OpenRootDir(root);
  if (!dir) return Errorf("rename %s -> %s: %w", source.Path(), *target, dir.error());
  Error err = dir->Rename(source.Name(), targetName);
  dir->Close().Ignore();
  if (err) return Errorf("rename %s -> %s: %w", source.Path(), *target, err);
  // The rename is durable only once the folder's entries are.
  platform::SyncDir(fp::Clean(root)).Ignore();
  return Error();
}

Error RemoveSecure(std::string_view root, std::string_view name) {
  if (Error err = ValidateRoot(root)) return err;
  if (auto p = RootedChild(root, name); !p) return p.error();
  return RemoveSecureFile(root, name);
}

Error RemoveSecureFile(std::string_view root, std::string_view name) {
  auto checked = CheckPath(root, name);
  if (!checked) {
    if (errors::Is(checked.error(), os::ErrNotExist)) return Error();
    auto path = RootedChild(root, name);
    return Errorf("remove %s: %w", path ? *path : std::string(name), checked.error());
  }
  auto dir = OpenRootDir(root);
  if (!dir) return Errorf("remove %s: %w", checked->first, dir.error());
  Error err = dir->Remove(name);
  dir->Close().Ignore();
  if (err) return Errorf("remove %s: %w", checked->first, err);
  return Error();
}

Result<std::string> TempName(std::string_view prefix) {
  std::array<std::uint8_t, 8> b{};
  crypto::RandomBytes(b);
  return ".kovra-help-" + std::string(prefix) + "-" + hex::Encode(b);
}

Result<std::string> ReadSecureBounded(std::string_view root, std::string_view name, std::int64_t limit) {
  auto f = OpenSecure(root, name);
  if (!f) return Fail(f.error());
  struct Closer {
    SecureFile& F;
    ~Closer() { F.Close(); }
  } closer{*f};
  if (f->Size() > limit) return Fail(Errorf("read %s: %w", f->Path(), ErrSize));
  auto data = io::ReadAll(f->File(), static_cast<std::size_t>(limit) + 1);
  if (!data) {
    if (errors::Is(data.error(), io::ErrLimitExceeded)) return Fail(Errorf("read %s: %w", f->Path(), ErrSize));
    return Fail(Errorf("read %s: %w", f->Path(), data.error()));
  }
  if (static_cast<std::int64_t>(data->size()) > limit) return Fail(Errorf("read %s: %w", f->Path(), ErrSize));
  return *data;
}

Result<std::string> ReadPathBounded(std::string_view path, std::int64_t limit) {
  return ReadSecureBounded(fp::Dir(path), fp::Base(path), limit);
}

Result<std::string> HashPath(std::string_view path) {
  auto f = platform::OpenRead(path);
  if (!f) return Fail(Errorf("open %s: %w", path, f.error()));
  auto h = HashReader(*f);
  f->Close().Ignore();
  if (!h) return Fail(Errorf("hash %s: %w", path, h.error()));
  return *h;
}

Result<std::string> HashSecure(SecureFile& file) {
  if (file.Path().empty()) return Fail(errors::New("selfupdate: file is nil"));
  if (!file.Hash().empty()) return file.Hash();
  auto h = HashPath(file.Path());
  if (!h) return Fail(h.error());
  SecureFileAccess::SetHash(file, *h);
  return *h;
}

Result<std::string> HashSecurePath(std::string_view root, std::string_view name) {
  auto f = OpenSecure(root, name);
  if (!f) return Fail(f.error());
  std::string h = f->Hash();
  f->Close();
  return h;
}

Error VerifyPEFile(const pe::Headers& h) {
  if (h.Machine != pe::MachineAMD64) return Errorf("%w: machine %#x is not AMD64", ErrNotPE, h.Machine);
  if ((h.Characteristics & pe::CharacteristicExecutable) == 0) return Errorf("%w: file is not marked executable", ErrNotPE);
  if ((h.Characteristics & pe::CharacteristicDLL) != 0) return Errorf("%w: file is a DLL", ErrNotPE);
  if (h.Form != pe::OptionalForm::PE32Plus) return Errorf("%w: file is not PE32+", ErrNotPE);
  if (h.Subsystem != pe::SubsystemWindowsGUI) {
    return Errorf("%w: subsystem %d is not the Windows GUI subsystem", ErrNotPE, h.Subsystem);
  }
  if (h.SizeOfImage == 0) return Errorf("%w: image size is zero", ErrNotPE);
  if (h.Sections.empty()) return Errorf("%w: image has no sections", ErrNotPE);
  return Error();
}

#ifndef _WIN32
namespace {

// The POSIX build starts what it installs with execve, which cannot run a
// PE image; so there an ELF executable of this machine is accepted as well
// (64-bit, little-endian, an executable or position-independent executable).
// Anything that does not start with the ELF magic goes through the PE rules.
constexpr std::uint16_t ElfHostMachine =
#if defined(__x86_64__)
    62;  // EM_X86_64
#elif defined(__aarch64__)
    183;  // EM_AARCH64
#else
    0;  // no native executable is accepted
#endif

std::optional<Error> VerifyHostELF(platform::File& f, std::int64_t size) {
  std::array<std::uint8_t, 20> h{};
  if (size < static_cast<std::int64_t>(h.size())) return std::nullopt;
  auto n = f.ReadAt(h, 0);
  if (!n || *n != h.size()) return std::nullopt;
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
  if (h[4] != 2 || h[5] != 1) return Errorf("%w: ELF file is not 64-bit little-endian", ErrNotPE);
  const unsigned type = h[16] | h[17] << 8, machine = h[18] | h[19] << 8;
  if (type != 2 && type != 3) return Errorf("%w: ELF type %d is not an executable", ErrNotPE, type);
  if (ElfHostMachine == 0 || machine != ElfHostMachine) {
    return Errorf("%w: ELF machine %d is not this machine's", ErrNotPE, machine);
  }
  return Error();
}

}  // namespace
#endif

Error VerifyExecutableSecure(SecureFile* file) {
  if (file == nullptr || file->Path().empty()) return Errorf("%w: file is nil", ErrNotPE);
  auto f = platform::OpenRead(file->Path());
  if (!f) return Errorf("open PE %s: %w", file->Path(), f.error());
  auto st = f->Stat();
  if (!st) return Errorf("open PE %s: %w", file->Path(), st.error());
#ifndef _WIN32
  if (auto elf = VerifyHostELF(*f, st->Size)) {
    f->Close().Ignore();
    if (*elf) return Errorf("verify executable %s: %w", file->Path(), *elf);
    return Error();
  }
#endif
  auto headers = selfupdate::pe::Read(*f, st->Size);
  f->Close().Ignore();
  if (!headers) return Errorf("open PE %s: %w", file->Path(), headers.error());
  if (Error err = VerifyPEFile(*headers)) return Errorf("verify PE %s: %w", file->Path(), err);
  return Error();
}

Error WriteSecureAtomic(std::string_view root, std::string_view name, std::string_view data, std::uint32_t perm) {
  auto target = RootedChild(root, name);
  if (!target) return Errorf("write %s: %w", "", target.error());
  auto dir = OpenRootDir(root);
  if (!dir) return Errorf("write %s: create temp: %w", *target, dir.error());
  std::string tmp;
  Result<platform::File> f = Fail(Error());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> r{};
    crypto::RandomBytes(r);
    std::uint64_t n = 0;
    for (auto b : r) n = n << 8 | b;
    tmp = ".kovra-help-atomic-" + std::to_string(n);
    f = dir->OpenFile(tmp, platform::OpenFlags::ReadWrite | platform::OpenFlags::Create | platform::OpenFlags::Exclusive,
                      0600);
    if (f || !errors::Is(f.error(), os::ErrExist)) break;
  }
  if (!f) {
    dir->Close().Ignore();
    return Errorf("write %s: create temp: %w", *target, f.error());
  }
  auto cleanup = [&](Error err) {
    f->Close().Ignore();
    dir->Remove(tmp).Ignore();
    dir->Close().Ignore();
    return err;
  };
  if (Error err = f->Chmod(perm)) return cleanup(Errorf("write %s: chmod temp: %w", *target, err));
  if (Error err = f->Write(io::Bytes(data))) return cleanup(Errorf("write %s: %w", *target, err));
  if (Error err = f->Sync()) return cleanup(Errorf("write %s: fsync: %w", *target, err));
  if (Error err = f->Close()) return cleanup(Errorf("write %s: close temp: %w", *target, err));
  auto verified = OpenSecure(root, tmp);
  if (!verified) return cleanup(Errorf("write %s: verify temp: %w", *target, verified.error()));
  if (Error err = ReplaceSecure(root, *verified, name)) return cleanup(Errorf("write %s: %w", *target, err));
  dir->Close().Ignore();
  return Error();
}

Error WritePathAtomic(std::string_view path, std::string_view data, std::uint32_t perm) {
  return WriteSecureAtomic(fp::Dir(path), fp::Base(path), data, perm);
}

Error RemoveIfExists(std::string_view path) {
  Error err = platform::Remove(path);
  if (err && !errors::Is(err, os::ErrNotExist)) return err;
  return Error();
}

Error DecodeStrictJSON(std::string_view data, const json::Fields& fields) {
  return json::DecodeObject(data, fields);
}

}  // namespace kovra::selfupdate
