// Thread-sanitizer reports that are not races, built into the test program so that every way of
// running it (ctest, the binary alone) gets them. Unused in other builds.
//  - Asio drops its shared executors with a release decrement followed by an acquire fence, and
//    this compiler's thread sanitizer does not model standalone fences.
//  - Exception objects are reference-counted inside the C++ runtime, which is not instrumented.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
