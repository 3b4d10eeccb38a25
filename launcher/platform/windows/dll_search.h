#pragma once
// Where this process looks for DLLs that are loaded by name.

namespace velmo {

// From now on a DLL loaded by name (by the shell, by a delay-loaded import)
// comes from System32 only: never from the executable's folder, which other
// users may be able to write to (a download folder), nor from the current
// folder. The entry point calls it first, before anything can load a DLL.
void hardenDllSearch();

}  // namespace velmo
