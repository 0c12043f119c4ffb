# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).

find_package(Threads REQUIRED)
find_package(OpenCV 4.6 REQUIRED COMPONENTS core imgproc imgcodecs calib3d dnn ximgproc flann)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_package(ZLIB REQUIRED)
find_package(JPEG REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
pkg_check_modules(CRYPTOPP REQUIRED IMPORTED_TARGET libcrypto++)
pkg_check_modules(FLANN REQUIRED IMPORTED_TARGET flann)
find_package(gflags REQUIRED)
# xgboost's C interface (the yaw predictor). Debian's CMake package file names a command-line
# program that the library package does not ship, so the library is found directly.
find_library(XGBOOST_LIBRARY NAMES xgboost REQUIRED)
find_path(XGBOOST_INCLUDE_DIR xgboost/c_api.h REQUIRED)
add_library(vantor_xgboost INTERFACE)
target_include_directories(vantor_xgboost SYSTEM INTERFACE ${XGBOOST_INCLUDE_DIR})
target_link_libraries(vantor_xgboost INTERFACE ${XGBOOST_LIBRARY})

# glog is linked statically: its internal SetExitOnDFatal switch, which lets a
# FATAL line be written without aborting, is not exported by the shared library.
find_library(GLOG_STATIC_LIBRARY NAMES libglog.a REQUIRED)
find_path(GLOG_INCLUDE_DIR glog/logging.h REQUIRED)
pkg_check_modules(UNWIND QUIET IMPORTED_TARGET libunwind)
add_library(vantor_glog INTERFACE)
target_include_directories(vantor_glog SYSTEM INTERFACE ${GLOG_INCLUDE_DIR})
target_compile_definitions(vantor_glog INTERFACE GLOG_NO_ABBREVIATED_SEVERITIES GLOG_STATIC_DEFINE)
target_link_libraries(vantor_glog INTERFACE ${GLOG_STATIC_LIBRARY} gflags Threads::Threads)
if(UNWIND_FOUND)
  target_link_libraries(vantor_glog INTERFACE PkgConfig::UNWIND)
endif()

if(VANTOR_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VANTOR_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()
