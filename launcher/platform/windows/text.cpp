#include "platform/windows/text.h"

#include <windows.h>

namespace velmo {

std::wstring widen(const std::string& utf8) {
  // The system call rejects a length of 0, so empty text is answered here.
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  std::wstring out(std::size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* utf16, std::size_t length) {
  if (length == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16, int(length), nullptr, 0, nullptr, nullptr);
  std::string out(std::size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16, int(length), out.data(), n, nullptr, nullptr);
  return out;
}

std::string narrow(const std::wstring& utf16) {
  return narrow(utf16.data(), utf16.size());
}

std::string fillInserts(const std::string& text, const std::string& insert) {
  const std::string name = insert.empty() ? "the file" : insert;
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t digits = 0;
    while (text[i] == '%' && i + 1 + digits < text.size() && digits < 2 &&
           text[i + 1 + digits] >= '0' && text[i + 1 + digits] <= '9') {
      ++digits;
    }
    if (digits == 0 || text[i + 1] == '0') {
      out += text[i++];
      continue;
    }
    std::size_t end = i + 1 + digits;
    if (end < text.size() && text[end] == '!') {
      const std::size_t close = text.find('!', end + 1);
      if (close != std::string::npos) end = close + 1;
    }
    // At the start of the text the name begins the sentence.
    std::string filled = name;
    if (out.empty() && insert.empty()) filled[0] = 'T';
    out += filled;
    i = end;
  }
  return out;
}

std::string systemMessage(unsigned long code, const std::string& insert) {
  // A failure without a code must not read as the system's "success" text.
  if (code == 0) return "the system gave no reason";
  wchar_t* buffer = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0) {
    // No U.S. English text installed: take the system's default language.
    n = FormatMessageW(flags, nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  }
  std::string text;
  if (n != 0 && buffer != nullptr) text = narrow(buffer, n);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "error " + std::to_string(code);
  return fillInserts(text, insert);
}

}  // namespace velmo
