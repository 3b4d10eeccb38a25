#pragma once
// The key that the server asks of every request. Anyone signed in to this
// computer can reach a loopback port: only this person's browser, which the
// launcher opens on the address with the key, gets the cookie that the
// server swaps the key for.

#include <optional>
#include <string>

namespace velmo {

// dataDir\access-key.txt, readable by this user alone.
std::string accessKeyPath();
// 64 lowercase hexadecimal digits: 32 bytes of the system's generator.
bool validAccessKey(const std::string& text);
// Sets the process-wide key (state.h) from its file, or makes one and keeps
// it there. Without the system's generator there is none, and the server
// started without it refuses to serve. The key itself is never logged.
void loadAccessKey();

// The text with every spelling of the key (the process's, or else the kept
// one) put as "(the access key)".
std::string withoutAccessKey(std::string text);

// The address that the program window opens: url() with the key.
std::string keyedUrl();

// Once the server answers: whether it refuses a request without the key
// (status 401). One that serves the books without it gets a log line and a
// line in the problem report; nothing when the check could not be made.
// `quiet`: no log line (the problem report asks again, and says so itself).
void checkKeyAsked(bool quiet = false);
// The problem report's line, when the last check found the key not asked.
std::optional<std::string> keyNotAskedLine();

}  // namespace velmo
