// Small images on which check_seh_handler.sh must fail or pass: a handler of
// the registration guard's name, another one, and with NL_PROBE_LISTS a load
// configuration whose SafeSEH table lists one of them. Built, never run.
#include <windows.h>

extern "C" EXCEPTION_DISPOSITION NTAPI EntryGuardHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}
extern "C" EXCEPTION_DISPOSITION NTAPI OtherHandler(EXCEPTION_RECORD*, void*, CONTEXT*, void*) {
    return ExceptionContinueSearch;
}

#if defined(NL_PROBE_LISTS)
#define NL_STRING(x) #x
#define NL_SYMBOL(x) NL_STRING(x)
// The start of IMAGE_LOAD_CONFIG_DIRECTORY32, up to SEHandlerCount (0x48
// bytes), under the name a linker looks for. In assembly: the table holds
// addresses relative to the image base, which C++ cannot write. This ld does
// not enter it in the data directory; the test does, as a linker that knows
// the name would.
__asm__(".section .rdata,\"dr\"\n"
        ".p2align 2\n"
        "nl_handler_table:\n"
        ".rva _" NL_SYMBOL(NL_PROBE_LISTS) "@16\n"
        "nl_handler_table_end:\n"
        ".globl __load_config_used\n"
        "__load_config_used:\n"
        ".long 0x48\n"
        ".fill 0x3c, 1, 0\n"
        ".long nl_handler_table\n"
        ".long (nl_handler_table_end - nl_handler_table) / 4\n"
        ".text\n");
#endif

int main() {
    // Both handlers stay in the image.
    PEXCEPTION_ROUTINE volatile handlers[] = {EntryGuardHandler, OtherHandler};
    return handlers[0] == handlers[1];
}
