# Every third-party dependency of the server, found once for all subsystems.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Eigen3 3.3 REQUIRED NO_MODULE)
find_package(OpenCV 4 REQUIRED COMPONENTS core imgproc imgcodecs videoio highgui calib3d aruco)
find_package(Boost 1.74 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
find_package(Ceres QUIET)
find_package(yaml-cpp QUIET)
# ONNX graph library (protobuf messages of ONNX models), for rewriting downloaded models.
find_package(Protobuf REQUIRED)
find_package(ONNX REQUIRED)

pkg_check_modules(TOMLPLUSPLUS REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PORTAUDIO REQUIRED IMPORTED_TARGET portaudio-2.0)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil libswscale libswresample)
pkg_check_modules(SNAPPY IMPORTED_TARGET snappy)

# ONNX Runtime, unpacked by scripts/install-deps into third_party/onnxruntime.
set(QUILTRA_ORT_DIR ${CMAKE_SOURCE_DIR}/third_party/onnxruntime)
if(EXISTS ${QUILTRA_ORT_DIR}/lib/libonnxruntime.so)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION ${QUILTRA_ORT_DIR}/lib/libonnxruntime.so
    IMPORTED_NO_SONAME ON
    INTERFACE_INCLUDE_DIRECTORIES ${QUILTRA_ORT_DIR}/include)
else()
  message(WARNING "ONNX Runtime not found in ${QUILTRA_ORT_DIR}: run scripts/install-deps")
endif()
