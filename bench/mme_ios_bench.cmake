# The media view's OpenGL pictures beside libswscale + QPainter. Own main (ratio lines). Built with
# the UI layer only.
if(TARGET mme_ios)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(MME_IOS_SWSCALE REQUIRED IMPORTED_TARGET libswscale libavutil)
  find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
  set_property(TARGET ${name} PROPERTY LINK_LIBRARIES mme_ios Qt6::Widgets Qt6::Test mcore benchmark::benchmark
               PkgConfig::MME_IOS_SWSCALE)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
