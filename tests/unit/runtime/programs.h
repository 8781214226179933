/*
 * Supplies the labels, such as @cbStub and @noteStub, through which a program's callMethod lines
 * reach the class 900 natives and one built-in native of class 10. The text opens the .link area
 * itself, so it goes after the program's other sections.
 */
#pragma once
// The link-area stubs of the harness natives, appended to every test program.

namespace runtimetest {

constexpr const char NATIVE_STUBS[] = R"tasm(
.link
cbStub:    nativeStub native[900, 14, 0], "/int@/T/callBack()"
raiseStub: nativeStub native[900, 14, 1], "/void@/T/raise()"
stateStub: nativeStub native[900, 14, 2], "/void@/T/state()"
crashStub: nativeStub native[900, 14, 3], "/bool@/T/registerCrash()"
twiceStub: nativeStub native[900, 14, 4], "/void@/T/callTwice()"
codeStub:  nativeStub native[900, 14, 5], "/void@/T/raiseWithCode()"
noteStub:  nativeStub native[900, 14, 6], "/void@/T/note()"
kindStub:  nativeStub native[900, 14, 7], "/void@/T/raiseKind()"
outStub:   nativeStub native[900, 14, 8], "/void@/T/toStdout()"
errcodeStub: nativeStub native[10, 14, 3], "/long@/Exception/getErrorCode#C()"
)tasm";

}  // namespace runtimetest
