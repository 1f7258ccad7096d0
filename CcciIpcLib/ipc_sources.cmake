# The IPC bridge, the PCIe device layer and the CCCI core, relative to CcciIpcLib/.
set(TARVEX_IPC_SOURCES
  ipc_context.cpp
  ipc_pci_driver.cpp
  ipc_netlink.cpp
  ipc_link_power.cpp
  SharedCode/PCIE/platform/R5X/75/zel_pcie_dev.cpp
  SharedCode/PCIE/platform/R5X/75/zel_pcie_mac.cpp
  SharedCode/PCIE/platform/R5X/75/zel_mhccif.cpp
  SharedCode/PCIE/platform/R5X/75/zel_pci_pm.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_core.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_bm.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_modem.cpp
)
