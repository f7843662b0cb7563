# Read by cpack before each package is made. Each package's description (CPACK_DEBIAN_*_
# DESCRIPTION) begins with its own synopsis; the project's summary, which CPack would put in
# front of every one, is set back to CPack's default, which it leaves out.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
