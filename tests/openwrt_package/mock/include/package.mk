# Stand-in for OpenWrt's package.mk: "prepare" runs Build/Prepare and
# "install-<package>" runs the package's install recipe into $(DEST)/<package>.
PKG_BUILD_DIR?=$(BUILD_DIR)/$(PKG_NAME)-$(PKG_VERSION)
PKG_INSTALL_DIR?=$(PKG_BUILD_DIR)/ipkg-install

prepare:
	$(Build/Prepare)

define BuildPackage
$(eval $(Package/$(1)))
install-$(1):
	$(call Package/$(1)/install,$(DEST)/$(1))
endef
