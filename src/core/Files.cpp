/*
 * Loads a configuration file's text for its caller and reports whether a path exists, logging each
 * miss. readFile changes the caller's string only when every check passes: the file exists, is at
 * most 16 MiB, reads without a stream error and is valid UTF-8. On any failure the string keeps
 * its old content and one failure line is logged.
 */
#include "core/Files.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/Log.h"
#include "core/Text.h"

namespace kesu {

namespace fs = std::filesystem;

namespace {

// Files larger than this are not read into memory as configuration text.
constexpr std::uintmax_t maxReadFileSize = 16u << 20;

}  // namespace

bool Files::isFileExist(const std::string& filePath) {
    std::error_code ec;
    // An error while checking the path counts as not existing.
    if (fs::exists(filePath, ec)) return true;
    Log::mPrintlog("[Utils::isFileExist] config " + filePath + " is not exist ...");
    return false;
}

void Files::readFile(const std::string& filePath, std::string& fileContent) {
    std::error_code ec;
    if (!fs::exists(filePath, ec)) {
        Log::mPrintlog("[Utils::readFile] file is not exist ...");
        return;
    }
    const auto size = fs::file_size(filePath, ec);
    std::ifstream in(filePath, std::ios::binary);
    std::string text;
    if (!ec && size <= maxReadFileSize && in) {
        std::ostringstream buffer;
        buffer << in.rdbuf();
        if (!in.bad()) text = buffer.str();
        else ec = std::make_error_code(std::errc::io_error);
    }
    // A file over the limit is never read, and a failed size query fails here too.
    if (ec || size > maxReadFileSize || !in || !text::isValidUtf8(text)) {
        Log::mPrintlog("[Utils::readFile] config file exist but read fail");
        return;
    }
    fileContent = std::move(text);
    Log::mPrintlog("[Utils::readFile] config file exist and content is: " + fileContent);
}

}  // namespace kesu
