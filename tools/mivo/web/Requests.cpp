/*
 * Turns parts of an HTTP request into checked values and writes the answers as JSON. A missing
 * cookie or flag gives an empty or false result, while a bad integer field throws Failure, so a
 * handler that calls field must expect to be left by an exception. No state is kept between calls.
 */
#include "web/Requests.h"

#include <random>

#include "output/Output.h"

namespace mivo::cli::web {

using nlohmann::json;

std::string randomToken() {
    std::random_device random;  // the kernel's random source
    std::string token;
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 32; ++i)
        token += kDigits[random() & 0x0F];
    return token;
}

bool sameToken(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        diff |= static_cast<unsigned>(given[i] ^ token[i]);
    return diff == 0;
}

std::string cookieValue(const httplib::Request& req, const std::string& name) {
    const std::string cookies = req.get_header_value("Cookie");
    std::size_t at = 0;
    while (at < cookies.size()) {
        std::size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        std::string part = cookies.substr(at, end - at);
        part.erase(0, part.find_first_not_of(' '));
        // The "=" is part of the comparison, so a search for tok passes over token=1. In "a=1;
        // tok=xy" the second part is " tok=xy", which loses its space and gives "xy".
        if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
        at = end + 1;
    }
    return {};
}

void reply(httplib::Response& res, int status, const JsonLine& body) {
    res.status = status;
    res.set_content(body.str(), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& why) {
    reply(res, status, JsonLine().add("error", why));
}

int field(const json& body, const char* name, int low, int high) {
    const auto it = body.find(name);
    if (it == body.end() || !it->is_number_integer()) {
        throw Failure(std::string("missing or not a whole number: ") + name);
    }
    // Compared as long long before narrowing: 4294967297 would become 1 as an int, but here it is
    // out of range.
    const long long v = it->get<long long>();
    if (v < low || v > high) throw Failure(std::string("out of range: ") + name);
    return static_cast<int>(v);
}

bool flag(const json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace mivo::cli::web
