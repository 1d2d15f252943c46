// What the web console's handlers share: the token's checks, the answers, and the fields of a
// command's JSON body.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

#include "output/Json.h"

namespace mivo::cli::web {

// 32 hex digits from the kernel's random source.
std::string randomToken();
// Compares in time independent of where the texts differ.
bool sameToken(const std::string& given, const std::string& token);
// The value of the request's cookie `name`; empty when it has none.
std::string cookieValue(const httplib::Request& req, const std::string& name);
// Answers with `body` as JSON.
void reply(httplib::Response& res, int status, const JsonLine& body);
// Answers {"error": why}.
void refuse(httplib::Response& res, int status, const std::string& why);
// A JSON body's integer field, within [low, high]; Failure naming it otherwise.
int field(const nlohmann::json& body, const char* name, int low, int high);
// A JSON body's flag: true only when it is there and true.
bool flag(const nlohmann::json& body, const char* name);

}  // namespace mivo::cli::web
