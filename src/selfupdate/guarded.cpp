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
  static SecureFile make(platform::File f, std::string path, std::string_view root, std::string_view name,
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
  static void setHash(SecureFile& s, std::string h) { s.hash_ = std::move(h); }
  static void setSize(SecureFile& s, std::int64_t n) { s.size_ = n; }
};

namespace {

constexpr std::size_t HashBufferSize = 256 * 1024;  // bytes read per step while hashing

// Streams a reader through SHA-256; the digest as lowercase hex.
Result<std::string> hashReader(io::Reader& r) {
  crypto::Hasher h(crypto::HashAlgo::Sha256);
  std::vector<std::uint8_t> buf(HashBufferSize);
  for (;;) {
    auto n = r.read(buf);
    if (!n) {
      if (errors::is(n.error(), io::ErrEOF)) break;
      return fail(n.error());
    }
    h.update(ByteView(buf.data(), *n));
  }
  return hex::encode(h.finish());
}

Result<platform::Root> openRootDir(std::string_view root) {
  return platform::Root::open(fp::clean(root));
}

}  // namespace

void recordVerified(SecureFile& file, std::string hash, std::int64_t size) {
  SecureFileAccess::setHash(file, std::move(hash));
  SecureFileAccess::setSize(file, size);
}

Result<bool> rootIsReparse(std::string_view path) {
  auto info = platform::lstat(path);
  if (!info) return fail(info.error());
  return info->reparsePoint;
}

Error validateRoot(std::string_view rootIn) {
  if (!fp::isAbs(rootIn)) return errors::New("selfupdate: root must be absolute");
  std::string root = fp::clean(rootIn);
  auto info = platform::lstat(root);
  if (!info) return errorf("lstat root %s: %w", root, info.error());
  if (info->mode.isSymlink()) return errorf("root %s is a symlink or reparse point", root);
  if (!info->isDir()) return errorf("root %s is not a directory", root);
  auto reparse = rootIsReparse(root);
  if (!reparse) return errorf("inspect root %s: %w", root, reparse.error());
  if (*reparse) return errorf("root %s is a reparse point", root);
  auto resolved = platform::realPath(root);
  if (!resolved) return errorf("resolve root %s: %w", root, resolved.error());
  if (!fp::equal(*resolved, root)) return errorf("root %s resolves through a symlink or reparse point to %s", root, *resolved);
  return Error();
}

Result<std::string> rootedChild(std::string_view rootIn, std::string_view name) {
  if (rootIn.empty() || !fp::isAbs(rootIn)) return fail(errors::New("selfupdate: root must be absolute"));
  std::string root = fp::clean(rootIn);
  if (name.empty() || name == "." || name == ".." || fp::base(name) != name ||
      name.find_first_of("/\\") != std::string_view::npos) {
    return fail(errorf("path %q is not a direct child of %s", name, root));
  }
  return fp::join(root, name);
}

Result<std::pair<std::string, platform::FileInfo>> checkPath(std::string_view root, std::string_view name) {
  auto path = rootedChild(root, name);
  if (!path) return fail(path.error());
  auto info = platform::lstat(*path);
  if (!info) return fail(errorf("lstat %s: %w", *path, info.error()));
  if (info->mode.isSymlink()) return fail(errorf("%s is a symlink or reparse point", *path));
  if (!info->isRegular()) return fail(errorf("%s is not a regular file", *path));
  auto resolved = platform::realPath(*path);
  if (!resolved) return fail(errorf("resolve %s: %w", *path, resolved.error()));
  if (!fp::equal(*resolved, *path)) {
    return fail(errorf("%s resolves through a symlink or reparse point to %s", *path, *resolved));
  }
  if (info->reparsePoint) return fail(errorf("%s is a reparse point", *path));
  return std::pair{*path, *info};
}

Result<SecureFile> openSecure(std::string_view root, std::string_view name) {
  if (Error err = validateRoot(root)) return fail(err);
  auto checked = checkPath(root, name);
  if (!checked) return fail(checked.error());
  const auto& [path, info] = *checked;
  auto dir = openRootDir(root);
  if (!dir) return fail(errorf("open %s: %w", path, dir.error()));
  auto f = dir->openFile(name, platform::OpenFlags::Read);
  (void)dir->close();
  if (!f) return fail(errorf("open %s: %w", path, f.error()));
  auto hash = hashReader(*f);
  if (!hash) return fail(errorf("hash %s: %w", path, hash.error()));
  if (auto pos = f->seek(0, 0); !pos) return fail(errorf("seek %s: %w", path, pos.error()));
  return SecureFileAccess::make(std::move(*f), path, root, name, *hash, info.size, info.mode);
}

Result<SecureFile> createSecure(std::string_view root, std::string_view name, std::uint32_t perm) {
  if (Error err = validateRoot(root)) return fail(err);
  auto path = rootedChild(root, name);
  if (!path) return fail(path.error());
  auto existing = platform::lstat(*path);
  if (existing) return fail(errorf("create %s: file already exists", *path));
  if (!errors::is(existing.error(), os::ErrNotExist)) return fail(errorf("lstat %s: %w", *path, existing.error()));
  auto dir = openRootDir(root);
  if (!dir) return fail(errorf("create %s: %w", *path, dir.error()));
  auto f = dir->openFile(name, platform::OpenFlags::ReadWrite | platform::OpenFlags::Create |
                                   platform::OpenFlags::Exclusive, perm);
  (void)dir->close();
  if (!f) return fail(errorf("create %s: %w", *path, f.error()));
  auto st = f->stat();
  if (!st) return fail(errorf("stat %s: %w", *path, st.error()));
  return SecureFileAccess::make(std::move(*f), *path, root, name, "", 0, st->mode);
}

Error replaceSecure(std::string_view root, SecureFile& source, std::string_view targetName) {
  if (source.Path().empty()) return errors::New("selfupdate: source is nil");
  if (source.Root() != root) return errorf("rename %s: source is outside %s", source.Path(), root);
  auto target = rootedChild(root, targetName);
  if (!target) return errorf("rename %s -> %s: %w", source.Path(), "", target.error());
  auto info = platform::lstat(*target);
  if (info) {
    auto resolved = platform::realPath(*target);
    if (!resolved || !fp::equal(*resolved, *target) || info->mode.isSymlink() || info->reparsePoint) {
      return errorf("rename %s -> %s: target is a symlink or reparse point", source.Path(), *target);
    }
  } else if (!errors::is(info.error(), os::ErrNotExist)) {
    return errorf("lstat %s: %w", *target, info.error());
  }
  auto again = hashPath(source.Path());
  if (!again) return errorf("hash %s before rename: %w", source.Path(), again.error());
  if (!source.Hash().empty() && !crypto::constantTimeEqual(io::bytes(*again), io::bytes(source.Hash()))) {
    return errorf("rename %s -> %s: source changed after verification", source.Path(), *target);
  }
  source.Close();
  auto dir = openRootDir(root);
  if (!dir) return errorf("rename %s -> %s: %w", source.Path(), *target, dir.error());
  Error err = dir->rename(source.Name(), targetName);
  (void)dir->close();
  if (err) return errorf("rename %s -> %s: %w", source.Path(), *target, err);
  // The rename is durable only once the folder's entries are.
  (void)platform::syncDir(fp::clean(root));
  return Error();
}

Error removeSecure(std::string_view root, std::string_view name) {
  if (Error err = validateRoot(root)) return err;
  if (auto p = rootedChild(root, name); !p) return p.error();
  return removeSecureFile(root, name);
}

Error removeSecureFile(std::string_view root, std::string_view name) {
  auto checked = checkPath(root, name);
  if (!checked) {
    if (errors::is(checked.error(), os::ErrNotExist)) return Error();
    auto path = rootedChild(root, name);
    return errorf("remove %s: %w", path ? *path : std::string(name), checked.error());
  }
  auto dir = openRootDir(root);
  if (!dir) return errorf("remove %s: %w", checked->first, dir.error());
  Error err = dir->remove(name);
  (void)dir->close();
  if (err) return errorf("remove %s: %w", checked->first, err);
  return Error();
}

Result<std::string> tempName(std::string_view prefix) {
  std::array<std::uint8_t, 8> b{};
  crypto::randomBytes(b);
  return ".kovra-help-" + std::string(prefix) + "-" + hex::encode(b);
}

Result<std::string> readSecureBounded(std::string_view root, std::string_view name, std::int64_t limit) {
  auto f = openSecure(root, name);
  if (!f) return fail(f.error());
  struct Closer {
    SecureFile& f;
    ~Closer() { f.Close(); }
  } closer{*f};
  if (f->Size() > limit) return fail(errorf("read %s: %w", f->Path(), ErrSize));
  auto data = io::readAll(f->file(), static_cast<std::size_t>(limit) + 1);
  if (!data) {
    if (errors::is(data.error(), io::ErrLimitExceeded)) return fail(errorf("read %s: %w", f->Path(), ErrSize));
    return fail(errorf("read %s: %w", f->Path(), data.error()));
  }
  if (static_cast<std::int64_t>(data->size()) > limit) return fail(errorf("read %s: %w", f->Path(), ErrSize));
  return *data;
}

Result<std::string> readPathBounded(std::string_view path, std::int64_t limit) {
  return readSecureBounded(fp::dir(path), fp::base(path), limit);
}

Result<std::string> hashPath(std::string_view path) {
  auto f = platform::openRead(path);
  if (!f) return fail(errorf("open %s: %w", path, f.error()));
  auto h = hashReader(*f);
  (void)f->close();
  if (!h) return fail(errorf("hash %s: %w", path, h.error()));
  return *h;
}

Result<std::string> hashSecure(SecureFile& file) {
  if (file.Path().empty()) return fail(errors::New("selfupdate: file is nil"));
  if (!file.Hash().empty()) return file.Hash();
  auto h = hashPath(file.Path());
  if (!h) return fail(h.error());
  SecureFileAccess::setHash(file, *h);
  return *h;
}

Result<std::string> hashSecurePath(std::string_view root, std::string_view name) {
  auto f = openSecure(root, name);
  if (!f) return fail(f.error());
  std::string h = f->Hash();
  f->Close();
  return h;
}

Error verifyPEFile(const pe::Headers& h) {
  if (h.machine != pe::MachineAMD64) return errorf("%w: machine %#x is not AMD64", ErrNotPE, h.machine);
  if ((h.characteristics & pe::CharacteristicExecutable) == 0) return errorf("%w: file is not marked executable", ErrNotPE);
  if ((h.characteristics & pe::CharacteristicDLL) != 0) return errorf("%w: file is a DLL", ErrNotPE);
  if (h.form != pe::OptionalForm::PE32Plus) return errorf("%w: file is not PE32+", ErrNotPE);
  if (h.subsystem != pe::SubsystemWindowsGUI) {
    return errorf("%w: subsystem %d is not the Windows GUI subsystem", ErrNotPE, h.subsystem);
  }
  if (h.sizeOfImage == 0) return errorf("%w: image size is zero", ErrNotPE);
  if (h.sections.empty()) return errorf("%w: image has no sections", ErrNotPE);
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

std::optional<Error> verifyHostELF(platform::File& f, std::int64_t size) {
  std::array<std::uint8_t, 20> h{};
  if (size < static_cast<std::int64_t>(h.size())) return std::nullopt;
  auto n = f.readAt(h, 0);
  if (!n || *n != h.size()) return std::nullopt;
  if (h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return std::nullopt;
  if (h[4] != 2 || h[5] != 1) return errorf("%w: ELF file is not 64-bit little-endian", ErrNotPE);
  const unsigned type = h[16] | h[17] << 8, machine = h[18] | h[19] << 8;
  if (type != 2 && type != 3) return errorf("%w: ELF type %d is not an executable", ErrNotPE, type);
  if (ElfHostMachine == 0 || machine != ElfHostMachine) {
    return errorf("%w: ELF machine %d is not this machine's", ErrNotPE, machine);
  }
  return Error();
}

}  // namespace
#endif

Error verifyExecutableSecure(SecureFile* file) {
  if (file == nullptr || file->Path().empty()) return errorf("%w: file is nil", ErrNotPE);
  auto f = platform::openRead(file->Path());
  if (!f) return errorf("open PE %s: %w", file->Path(), f.error());
  auto st = f->stat();
  if (!st) return errorf("open PE %s: %w", file->Path(), st.error());
#ifndef _WIN32
  if (auto elf = verifyHostELF(*f, st->size)) {
    (void)f->close();
    if (*elf) return errorf("verify executable %s: %w", file->Path(), *elf);
    return Error();
  }
#endif
  auto headers = selfupdate::pe::read(*f, st->size);
  (void)f->close();
  if (!headers) return errorf("open PE %s: %w", file->Path(), headers.error());
  if (Error err = verifyPEFile(*headers)) return errorf("verify PE %s: %w", file->Path(), err);
  return Error();
}

Error writeSecureAtomic(std::string_view root, std::string_view name, std::string_view data, std::uint32_t perm) {
  auto target = rootedChild(root, name);
  if (!target) return errorf("write %s: %w", "", target.error());
  auto dir = openRootDir(root);
  if (!dir) return errorf("write %s: create temp: %w", *target, dir.error());
  std::string tmp;
  Result<platform::File> f = fail(Error());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> r{};
    crypto::randomBytes(r);
    std::uint64_t n = 0;
    for (auto b : r) n = n << 8 | b;
    tmp = ".kovra-help-atomic-" + std::to_string(n);
    f = dir->openFile(tmp, platform::OpenFlags::ReadWrite | platform::OpenFlags::Create | platform::OpenFlags::Exclusive,
                      0600);
    if (f || !errors::is(f.error(), os::ErrExist)) break;
  }
  if (!f) {
    (void)dir->close();
    return errorf("write %s: create temp: %w", *target, f.error());
  }
  auto cleanup = [&](Error err) {
    (void)f->close();
    (void)dir->remove(tmp);
    (void)dir->close();
    return err;
  };
  if (Error err = f->chmod(perm)) return cleanup(errorf("write %s: chmod temp: %w", *target, err));
  if (Error err = f->write(io::bytes(data))) return cleanup(errorf("write %s: %w", *target, err));
  if (Error err = f->sync()) return cleanup(errorf("write %s: fsync: %w", *target, err));
  if (Error err = f->close()) return cleanup(errorf("write %s: close temp: %w", *target, err));
  auto verified = openSecure(root, tmp);
  if (!verified) return cleanup(errorf("write %s: verify temp: %w", *target, verified.error()));
  if (Error err = replaceSecure(root, *verified, name)) return cleanup(errorf("write %s: %w", *target, err));
  (void)dir->close();
  return Error();
}

Error writePathAtomic(std::string_view path, std::string_view data, std::uint32_t perm) {
  return writeSecureAtomic(fp::dir(path), fp::base(path), data, perm);
}

Error removeIfExists(std::string_view path) {
  Error err = platform::remove(path);
  if (err && !errors::is(err, os::ErrNotExist)) return err;
  return Error();
}

Error decodeStrictJSON(std::string_view data, const json::Fields& fields) {
  return json::decodeObject(data, fields);
}

}  // namespace kovra::selfupdate
