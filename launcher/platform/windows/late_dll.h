#pragma once
// System DLLs that only some actions need (an update, a problem report, a
// listener that answers): loaded when one first runs, never at the start, and
// only from System32, as the DLL search of the entry point has it too.

#include <initializer_list>

namespace velmo {

// One function to be found in a late DLL: where its address goes, and its name.
struct LateProc {
  void** slot;
  const char* name;
};

// Loads `dll` from System32 alone (never from the program's folder or the
// current one) and sets every slot to its function; false, with every slot
// left null, when the DLL or any of them is missing. The DLL stays loaded.
// Callers keep the outcome in a function-local static: one load per process.
bool loadLate(const wchar_t* dll, std::initializer_list<LateProc> procs);

}  // namespace velmo

// The LateProc of the member `fn` of `calls`, a struct of function pointers
// named as the functions they point to.
#define VELMO_LATE_PROC(calls, fn)             \
  ::velmo::LateProc {                          \
    reinterpret_cast<void**>(&(calls).fn), #fn \
  }
