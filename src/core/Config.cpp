/*
 * Resolves the service's fixed paths below an optional root taken from the environment, and finds
 * the user's home directory.
 */
#include "core/Config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace kesu {

std::string rootedPath(const std::string& absolutePath) {
    const char* root = std::getenv("KESU_ROOT");
    if (root == nullptr || *root == '\0') return absolutePath;
    // Trailing slashes are stripped so no double slash appears: root "/tmp/r/" with "/etc/x" gives
    // "/tmp/r/etc/x"; a path without a leading slash gets one inserted.
    std::string base(root);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (absolutePath.empty() || absolutePath.front() != '/') return base + "/" + absolutePath;
    return base + absolutePath;
}

std::string homeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    // An unset or empty $HOME falls back to the password database entry, then to "/".
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
}

}  // namespace kesu
