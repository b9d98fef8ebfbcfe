/*
 * Loads the banner: it asks the service for a description, downloads the picture named there and,
 * when that yields nothing, tries the installed pictures in order. Failed requests, unreadable
 * files and decoder errors turn into empty results on the way, so the caller may get a link
 * without a picture. Downloaded and installed bytes pass through the same caller-supplied decoder.
 */
#include "client/api/ad_banner.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "client/api/api_error.h"
#include "client/api/http_transfer.h"
#include "client/api/request.h"
#include "client/api/text_util.h"
#include "client/paths.h"

namespace client::api {
namespace {

// Only an exact ending is cut: a base ending in "/api" loses those four characters, while one
// ending in "/api/" stays whole.
std::string service_origin(std::string base) {
    constexpr std::string_view suffix = "/api";
    if (base.size() >= suffix.size() &&
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
        base.resize(base.size() - suffix.size());
    return base;
}

// A decoder that throws has met bytes it cannot read: the same as an undecodable picture.
std::optional<DecodedPicture> try_decode(const PictureDecoder& decode, std::string_view bytes) {
    try {
        return decode(bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<DecodedPicture> download_picture(const std::string& url, double timeout,
                                               const PictureDecoder& decode) {
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.timeout_seconds = timeout;
    request.max_body_bytes = MAX_PICTURE_BYTES;
    const HttpResult result = perform_http(request);
    // An error status still counts as answered, so it is tested as well; otherwise an error page
    // would go to the decoder.
    if (result.outcome != HttpResult::Outcome::answered || result.status >= 400)
        return std::nullopt;
    return try_decode(decode, result.body);
}

std::optional<DecodedPicture> read_picture(const std::filesystem::path& path,
                                           const PictureDecoder& decode) {
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as no file instead of
    // throwing.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A read that broke off midway is dropped rather than decoded as half a picture.
    if (in.bad()) return std::nullopt;
    return try_decode(decode, bytes);
}

std::string field_text(const nlohmann::ordered_json& description, const char* name,
                       const std::string& when_absent) {
    // On JSON that is not an object, find() gives end(), so such a description yields the default
    // just as a missing or null field does.
    const auto it = description.find(name);
    if (it == description.end()) return when_absent;
    return it->is_null() ? when_absent : value_text(*it);
}

}  // namespace

nlohmann::ordered_json get_ad_banner() {
    try {
        return request("GET", "/content/ad-banner");
    } catch (const ApiError&) {
        return {{"enabled", false}, {"linkUrl", ""}, {"imageUrl", ""}};
    }
}

std::vector<std::filesystem::path> ad_banner_fallback_files(const std::filesystem::path& root) {
    return {
        root / "_internal" / "client" / "resources" / "ad_banner.gif",
        root / "_internal" / "client" / "resources" / "ad_banner.png",
        root / "resources" / "ad_banner.gif",
        root / "resources" / "ad_banner.png",
        root / "_internal" / "resources" / "ad_banner.gif",
        root / "_internal" / "data" / "banners" / "ad_banner.gif",
        root / "_internal" / "data" / "banners" / "ad_banner.png",
    };
}

std::string banner_picture_url(const std::string& base, const std::string& image_path) {
    if (image_path.rfind("http", 0) == 0) return image_path;
    return service_origin(base) + image_path;
}

AdBannerResult load_ad_banner_image(const PictureDecoder& decode, const AdBannerOptions& options) {
    const nlohmann::ordered_json description = get_ad_banner();
    // A missing "enabled" counts as enabled; a present but falsy one, as in the answer made up for
    // a failed request, ends here with neither picture nor link and without a download.
    if (const auto enabled = description.find("enabled");
        enabled != description.end() && !is_truthy(*enabled))
        return {};

    AdBannerResult result;
    result.link = field_text(description, "linkUrl", "");
    const std::string image_path = field_text(description, "imageUrl", DEFAULT_BANNER_IMAGE_PATH);

    result.picture = download_picture(banner_picture_url(api_base(), image_path),
                                      options.download_timeout, decode);
    if (result.picture) return result;

    // The first file that decodes wins; missing, unreadable and undecodable ones are passed over.
    // If none is left, the result still carries the link.
    for (const auto& candidate : ad_banner_fallback_files(options.root.value_or(app_root()))) {
        result.picture = read_picture(candidate, decode);
        if (result.picture) break;
    }
    return result;
}

}  // namespace client::api
