# JEX_SANITIZE: the sanitizer build.
#   address  AddressSanitizer and UndefinedBehaviorSanitizer (ON or 1 mean the same)
#   thread   ThreadSanitizer
#   empty or OFF: none
# Undefined behaviour ends the process like the other findings (no recovery), so a test that reaches
# it fails. Every library and program of the tree is instrumented, the stand-ins and the sandbox
# included, since the end-to-end tests run those as child processes.
set(JEX_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan and UBSan), thread (TSan), or empty")
set_property(CACHE JEX_SANITIZE PROPERTY STRINGS "" address thread)

string(TOLOWER "${JEX_SANITIZE}" jex_sanitize)
if(jex_sanitize MATCHES "^(on|yes|true|1)$")
  set(jex_sanitize address)
endif()
if(jex_sanitize STREQUAL "address")
  set(jex_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined)
elseif(jex_sanitize STREQUAL "thread")
  set(jex_sanitize_flags -fsanitize=thread)
elseif(jex_sanitize MATCHES "^(|off|no|false|0)$")
  set(jex_sanitize_flags "")
else()
  message(FATAL_ERROR "JEX_SANITIZE='${JEX_SANITIZE}': expected address, thread or empty")
endif()
if(jex_sanitize_flags)
  add_compile_options(${jex_sanitize_flags} -fno-omit-frame-pointer)
  add_link_options(${jex_sanitize_flags})
endif()
