# Lays out the app's folder: run by the build with -D BUNDLE, APP, READER, HELPER,
# OP, PLATFORMS (plugin files, "|"-separated), FONTS and FONTCONF.
file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY "${BUNDLE}" "${BUNDLE}/plugins/platforms")
file(COPY "${APP}" "${READER}" "${HELPER}" DESTINATION "${BUNDLE}")
file(COPY_FILE "${OP}" "${BUNDLE}/op")
file(COPY_FILE "${FONTCONF}" "${BUNDLE}/fonts.conf")
string(REPLACE "|" ";" platforms "${PLATFORMS}")
file(COPY ${platforms} DESTINATION "${BUNDLE}/plugins/platforms")
foreach(font Geist-Regular.ttf Geist-SemiBold.ttf GeistMono-Medium.ttf GeistMono-SemiBold.ttf LICENSE.txt)
  if(EXISTS "${FONTS}/${font}")
    file(COPY "${FONTS}/${font}" DESTINATION "${BUNDLE}/fonts")
  endif()
endforeach()
# The helper this app accepts: the one built with it, in the helper's
# signatures format. Written last, as the build's sign of a whole folder.
file(SHA256 "${HELPER}" digest)
file(WRITE "${BUNDLE}/helper.req" "helper ${digest}\n")
