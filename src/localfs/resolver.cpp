#include "localfs/resolver.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"
#include "base/path.h"
#include "base/strings.h"

namespace nimbrel::localfs {
namespace {

// Linux gives up after this many links in one lookup (MAXSYMLINKS).
constexpr int kMaxLinks = 40;

// Trimmed and cleaned absolute root, or "" when the entry is unusable.
std::string normalizeRoot(std::string_view entry) {
  entry = strings::TrimSpace(entry);
  if (entry.empty() || entry.front() != '/') return "";
  return path::Clean(entry);
}

// Whether the cleaned absolute `p` is `root` or lies below it.
bool within(std::string_view p, std::string_view root) {
  if (root == "/") return true;
  return p.starts_with(root) && (p.size() == root.size() || p[root.size()] == '/');
}

// Pushes the elements of `p` onto `stack` so that the first one is popped
// first.
void pushElements(std::string_view p, std::vector<std::string>& stack) {
  std::vector<std::string> elements;
  for (size_t start = 0; start <= p.size();) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) elements.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  stack.insert(stack.end(), elements.rbegin(), elements.rend());
}

// The real location of the cleaned absolute `cleaned`: every symbolic link
// is evaluated, element by element, as the kernel would when opening it.
// Elements from the first one that does not exist onwards are kept
// verbatim (a later ".." still backs out of them), so a link whose target is
// missing resolves to that target rather than to the link's own name.
Result<std::string> resolveWithPossibleMissing(std::string_view cleaned) {
  std::string current;            // real path so far; "" stands for "/"
  size_t missing = 0;             // trailing elements of `current` that do not exist
  std::vector<std::string> todo;  // elements still to walk, next one last
  pushElements(cleaned, todo);
  int links = 0;
  while (!todo.empty()) {
    std::string element = std::move(todo.back());
    todo.pop_back();
    if (element == ".") continue;
    if (element == "..") {
      // `current` is real up to its missing tail, so backing up lexically
      // lands on the real parent.
      const auto slash = current.rfind('/');
      current.resize(slash == std::string::npos ? 0 : slash);
      if (missing > 0) --missing;
      continue;
    }
    current.append("/").append(element);
    if (missing > 0) {
      ++missing;
      continue;
    }
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(PathError("lstat", current, errno));
      missing = 1;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (++links > kMaxLinks) return Fail(PathError("lstat", current, ELOOP));
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Fail(PathError("readlink", current, errno));
    target.resize(static_cast<size_t>(n));
    current.resize(current.rfind('/'));
    if (target.starts_with('/')) current.clear();
    pushElements(target, todo);
  }
  return current.empty() ? std::string("/") : current;
}

}  // namespace

Resolver::Resolver(const std::vector<std::string>& configured_roots) {
  for (const auto& entry : configured_roots) {
    std::string root = normalizeRoot(entry);
    if (root.empty() || std::ranges::find(roots_, root) != roots_.end()) continue;
    roots_.push_back(std::move(root));
  }
  if (roots_.empty()) roots_.emplace_back(kDefaultRoot);
  std::ranges::sort(roots_);
}

std::vector<std::string> Resolver::VisibleRoots() const {
  std::vector<std::string> visible;
  for (const auto& root : roots_) {
    struct stat st;
    if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) visible.push_back(root);
  }
  return visible;
}

Result<std::string> Resolver::Resolve(std::string_view path, bool must_exist) const {
  path = strings::TrimSpace(path);
  if (path.empty()) return Fail("path is required");
  if (path.front() != '/') return Fail("path must be absolute");
  auto resolved = resolveWithPossibleMissing(path::Clean(path));
  if (!resolved) return resolved;

  // A root that is itself a link admits what lies below its target; a link
  // below a root admits nothing outside the roots.
  const bool admitted = std::ranges::any_of(roots_, [&](const std::string& root) {
    if (within(*resolved, root)) return true;
    auto real_root = resolveWithPossibleMissing(root);
    return real_root && within(*resolved, *real_root);
  });
  if (!admitted) return Fail("path is not allowed");

  if (must_exist) {
    struct stat st;
    if (::stat(resolved->c_str(), &st) != 0) return Fail(PathError("stat", *resolved, errno));
  }
  return resolved;
}

std::shared_ptr<Resolver> NewResolver(const std::vector<std::string>& configured_roots) {
  return std::make_shared<Resolver>(configured_roots);
}

}  // namespace nimbrel::localfs
