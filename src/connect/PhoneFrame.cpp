/*
 * Builds phone frames and cuts a received stream back into them. FrameCutter appends each feed to
 * one string and hands out frames by advancing start_. It drops garbage or oversized headers until
 * the next tag and counts the dropped bytes for takeDropped and takeOversized. Consumed bytes are
 * erased only on the next feed.
 */
#include "connect/PhoneFrame.h"

#include <algorithm>
#include <utility>

#include "core/Json.h"

namespace kesu {

// For example, n = 300 gives {0, 0, 1, 44}, because 300 is 1 * 256 + 44.
std::array<std::uint8_t, 4> lenTo4Bytes(std::uint64_t n) {
    return {static_cast<std::uint8_t>((n >> 24) & 0xff), static_cast<std::uint8_t>((n >> 16) & 0xff),
            static_cast<std::uint8_t>((n >> 8) & 0xff), static_cast<std::uint8_t>(n & 0xff)};
}

std::uint32_t lenFrom4Bytes(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
           std::uint32_t{bytes[3]};
}

Bytes buildPhoneFrame(std::string_view body) {
    Bytes frame(kPhoneFrameHeaderSize + body.size());
    auto out = std::copy(kPhoneFrameTag.begin(), kPhoneFrameTag.end(), frame.begin());
    const auto length = lenTo4Bytes(body.size());
    out = std::copy(length.begin(), length.end(), out);
    std::copy(body.begin(), body.end(), out);
    return frame;
}

Bytes buildPhoneFrameFromJson(const nlohmann::json& body, int indent) {
    return buildPhoneFrame(body.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string phoneFrameBody(const Bytes& frame) {
    // A frame of the bare 14-byte header, or anything shorter, has no body and gives "".
    if (frame.size() <= kPhoneFrameHeaderSize) return {};
    return std::string(frame.begin() + kPhoneFrameHeaderSize, frame.end());
}

std::optional<int> phoneFrameTag(std::string_view body) {
    const auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto it = parsed->find("bytes");
    if (it == parsed->end() || !it->is_array() || it->size() != 1) return std::nullopt;
    const auto& tag = (*it)[0];
    if (!tag.is_number_integer()) return std::nullopt;
    const auto value = tag.get<std::int64_t>();
    // Values outside int's range give nullopt instead of being narrowed.
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<int>(value);
}

FrameCutter::FrameCutter(std::size_t maxBody) : maxBody_(maxBody) {}


void FrameCutter::feed(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    // Consumed frames are erased here in one step per feed, not once per frame handed out.
    if (start_ > 0) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    buffer_.append(reinterpret_cast<const char*>(data), size);
}

void FrameCutter::feed(std::string_view data) {
    feed(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
}

std::optional<Bytes> FrameCutter::next() {
    for (;;) {
        const std::string_view held = std::string_view(buffer_).substr(start_);
        if (held.empty()) {
            // With everything consumed, the buffer is emptied so start_ can restart at 0.
            clear();
            return std::nullopt;
        }
        // Only as many bytes as are held are compared. A held "PAY" matches the tag's start and is
        // kept to wait for more, while "PAX" goes to resync.
        const std::size_t tagPart = std::min(held.size(), kPhoneFrameTag.size());
        if (held.substr(0, tagPart) != kPhoneFrameTag.substr(0, tagPart)) {
            resync();
            continue;
        }
        if (held.size() < kPhoneFrameHeaderSize) return std::nullopt;
        const std::uint32_t length =
            lenFrom4Bytes(reinterpret_cast<const std::uint8_t*>(held.data()) + kPhoneFrameTag.size());
        // Dropping only the tag means a real tag inside the announced length or body can still be
        // found.
        if (length > maxBody_) {
            // Skip the tag only: the rest is searched for the next frame.
            oversized_ = true;
            drop(kPhoneFrameTag.size());
            continue;
        }
        const std::size_t frameSize = kPhoneFrameHeaderSize + length;
        // The whole body is not here yet, so the header stays held and the next feed completes it.
        if (held.size() < frameSize) return std::nullopt;
        Bytes frame(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(frameSize));
        start_ += frameSize;
        return frame;
    }
}

void FrameCutter::drop(std::size_t count) {
    start_ += count;
    dropped_ += count;
}

// Drops everything before the next frame tag. Without a whole tag in the buffer, keeps only
// the longest tail that may still grow into one.
void FrameCutter::resync() {
    const std::string_view held = std::string_view(buffer_).substr(start_);
    // Position 0 already failed to match, so the search starts at 1 to make sure at least one byte
    // is dropped.
    const std::size_t found = held.find(kPhoneFrameTag, 1);
    if (found != std::string_view::npos) {
        drop(found);
        return;
    }
    // For example, held "xxPAY_" has no whole tag. keep starts at 5, and "xPAY_" does not match
    // the tag's start. At 4, "PAY_" matches, so 2 bytes are dropped and "PAY_" is kept.
    std::size_t keep = std::min(held.size() - 1, kPhoneFrameTag.size() - 1);
    while (keep > 0 && held.substr(held.size() - keep) != kPhoneFrameTag.substr(0, keep)) --keep;
    drop(held.size() - keep);
}

std::size_t FrameCutter::takeDropped() { return std::exchange(dropped_, 0); }

bool FrameCutter::takeOversized() { return std::exchange(oversized_, false); }

void FrameCutter::clear() {
    buffer_.clear();
    start_ = 0;
}

}  // namespace kesu
