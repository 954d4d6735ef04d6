# Test files compiled alone in a unity build. A test file whose file-local
# names (helpers, constants, fixtures) clash with another file's wraps them in
# a namespace named after the file instead; scripts/unity_clashes.py lists the
# candidates of a batch.
set(QUANDREL_UNITY_ALONE
  algo/vcall/corvane/CorvaneModelApplyTest.cpp  # includes the CRAM decoder's header
)
list(TRANSFORM QUANDREL_UNITY_ALONE PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
set_source_files_properties(${QUANDREL_UNITY_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
