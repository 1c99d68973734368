// device_dir.h - where adapters are found: the device directories and their
// links. Shared by libQZUSB.so, zemo-sim and the tool's device watcher.
//
// An adapter is known by a symbolic link whose name is the adapter's name and
// whose target is its tty: a USB serial device for a real adapter (linked by
// the udev rule that `zemo-ctl udev-rule` writes), a pseudo-terminal for zemo-sim.
//
// Directories, in the order they are searched:
//  1. the user's directory: $QZUSB_DEVICE_DIR if set, else
//     $XDG_RUNTIME_DIR/qzusb, else /tmp/qzusb-<uid>;
//  2. /dev/qzusb, where udev links real adapters.
//
// A directory is used only if it is trusted (see IsTrustedDirectory), so a
// link planted by another user cannot redirect the tool to a tty of theirs.
// A link counts only if it leads to a terminal line of the user's or root's
// (see CheckAdapterNode), and a link to a pseudo-terminal only while the
// zemo-sim that made it runs (see LinkClaim): a pseudo-terminal is never a
// real adapter, and once its simulator is gone its number may belong to any
// terminal, the user's own included.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "qzusb.h"
#include "unique_fd.h"

namespace qzusb {

constexpr const char* kSystemDeviceDirectory = "/dev/qzusb";

// Longest adapter name, in bytes; longer names are skipped. The library's
// list entries hold exactly this much (and a terminator).
constexpr std::size_t kMaxAdapterName = QZUSB_NAME_MAX;

// A name a link may have: 1 to 21 bytes, not starting with "." (the
// listing's hidden files), without "/".
bool IsValidAdapterName(const std::string& name);

// True when the file `st` describes is the user's or root's.
bool OwnedByUserOrRoot(const struct stat& st);

// $QZUSB_DEVICE_DIR if set and not empty, else $XDG_RUNTIME_DIR/qzusb, else
// /tmp/qzusb-<uid>.
std::string UserDeviceDirectory();
// The same without $QZUSB_DEVICE_DIR.
std::string DefaultUserDeviceDirectory();

// Creates the user's directory with mode 0700 if it is missing (the parent
// must exist; a relative path is never made). Empty when the directory is
// there and trusted afterwards; else a message for the user that says which
// directory is refused, why, and what to do.
std::string EnsureUserDeviceDirectory();

// Why `dir` is not trusted, naming the path at fault; empty when it is. It is
// trusted when it is an absolute path to a real directory (the path itself
// not a symbolic link) owned by the current user or by root and writable by
// no one else, and when no one else can change any directory on the way to
// it either: each is the user's or root's, and one that others may write to
// is sticky, as /tmp is, so that they cannot move what is in it. A symbolic
// link on the way must be the user's or root's. Anyone who could change one
// of these could plant a link to a terminal of theirs.
std::string UntrustedReason(const std::string& dir);
bool IsTrustedDirectory(const std::string& dir);

// Why the file at `path` (lstat'ed as `st`) may not be used, naming it:
// a symbolic link, not a regular file, neither the user's nor root's,
// changeable by others, larger than `max_bytes`, or in a folder that is not
// trusted (UntrustedReason). Empty when it may.
std::string UntrustedFileReason(const std::string& path, const struct stat& st, long max_bytes);
// A file's mode as "0644", for messages.
std::string ModeText(const struct stat& st);

// The directories to search, in order: the user's, then /dev/qzusb. They are
// returned whether or not they exist or are trusted.
std::vector<std::string> DeviceDirectories();

// What the device node `st` (from stat or fstat) is to the library.
enum class NodeCheck {
  kUsable,       // a terminal line owned by the user or by root
  kNotTerminal,  // not a character device, or one that is no terminal line
  kNotOurs,      // a terminal line of another user's
  kUnclaimed,    // a pseudo-terminal behind a link that no running zemo-sim holds
};
// A terminal line is a pseudo-terminal or a device the kernel lists among its
// ttys, but none of the aliases /dev/tty, /dev/console and /dev/ptmx (the
// first two stand for some other terminal, and opening the last makes one)
// and none of the virtual consoles /dev/tty0 to /dev/tty63 (the screens of
// the machine's own console; tty0 stands for the one in front).
NodeCheck CheckAdapterNode(const struct stat& st);

// True for a pseudo-terminal slave (/dev/pts/N).
bool IsPseudoTerminal(dev_t device);

// True when the link `link_path` leads to a pseudo-terminal slave, or to where
// one was: a missing name in a pseudo-terminal file system (a slave's node
// goes when its terminal closes, as a killed simulator's do).
bool LeadsToPseudoTerminal(const std::string& link_path);

// CheckAdapterNode for the node `st` that the link `link_path` leads to; a
// pseudo-terminal counts only while the link is claimed (LinkClaim).
NodeCheck CheckAdapterLink(const std::string& link_path, const struct stat& st);

// A running zemo-sim's hold on one link name: an open file description lock
// on a hidden file beside the link, ".NAME.lock", which the listing skips.
// The lock goes with the process however it ends, so a link whose name no
// one holds was left by a simulator that was killed or crashed, and its
// pseudo-terminal may be anyone's by now. The library only tests the lock
// (IsLinkClaimed), which takes nothing from a simulator starting meanwhile.
class LinkClaim {
 public:
  LinkClaim() = default;
  LinkClaim(LinkClaim&&) = default;
  LinkClaim& operator=(LinkClaim&&) = default;
  ~LinkClaim();  // removes the lock file: while it is locked, no one else uses it

  // Claims `name` in `directory`. False with errno EWOULDBLOCK when a running
  // simulator holds it, or with the error that kept the lock file from being
  // made (or, without `create`, opened: ENOENT when there is none).
  bool Take(const std::string& directory, const std::string& name, bool create = true);

 private:
  std::string m_path;
  UniqueFd m_lock;
};

// ".NAME.lock" beside the link `link_path` (DIRECTORY/NAME).
std::string ClaimPath(const std::string& link_path);

// True when a running process holds the claim on the link `link_path`: its
// lock file is a regular file of the user's or root's, locked. A link with
// no claim of its own that leads to a claimed link (by an absolute path, in
// a trusted directory: see IsTrustedDirectory) is claimed while that one is:
// zemo-ctl attach names a virtual adapter so, wherever the two links are.
bool IsLinkClaimed(const std::string& link_path);

struct AdapterLink {
  std::string name;  // the link's name, 1 to 21 bytes
  std::string path;  // directory + "/" + name
};

// The adapters attached now: the entries of the trusted directories whose
// target is usable (CheckAdapterLink), sorted by name (byte order). Hidden names
// (leading ".") and names longer than 21 bytes are skipped. A name that
// appears in both directories is the user directory's: its entry shadows the
// one in /dev/qzusb even when it is not usable itself, so a name always
// resolves to one path (see FindAdapterLink). `directories` in place of
// DeviceDirectories() are for tests and benchmarks.
std::vector<AdapterLink> ListAdapterLinks(const std::vector<std::string>& directories = DeviceDirectories());

// The path that `name` stands for: the first trusted directory holding an
// entry of that name (usable or not). Empty when none does or when `name` is
// not a valid adapter name (empty, too long, hidden, or containing "/").
std::string FindAdapterLink(const std::string& name);

}  // namespace qzusb
