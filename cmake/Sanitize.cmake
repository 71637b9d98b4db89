# PARLORA_SANITIZE=<name> builds everything in this tree, whisper.cpp and ggml
# included, with -fsanitize=<name> (used with "thread" by scripts/test.sh for
# a second tree holding the threaded parts and their tests).
set(PARLORA_SANITIZE "" CACHE STRING "Sanitizer to build with (thread), empty for none")
if(PARLORA_SANITIZE)
  add_compile_options(-fsanitize=${PARLORA_SANITIZE} -g -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${PARLORA_SANITIZE})
  # libgomp is not instrumented: ggml's own thread pool keeps its
  # synchronisation visible to the sanitizer.
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
endif()
