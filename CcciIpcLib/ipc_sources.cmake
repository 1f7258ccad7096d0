# The IPC bridge, the PCIe device layer and the CCCI core, relative to CcciIpcLib/.
set(TARVEX_IPC_SOURCES
  ipc_context.cpp
  ipc_pci_driver.cpp
  ipc_netlink.cpp
  ipc_net.cpp
  ipc_link_power.cpp
  ipc_smbios.cpp
  SharedCode/PCIE/platform/R5X/75/zel_pcie_dev.cpp
  SharedCode/PCIE/platform/R5X/75/zel_pcie_mac.cpp
  SharedCode/PCIE/platform/R5X/75/zel_mhccif.cpp
  SharedCode/PCIE/platform/R5X/75/zel_pci_pm.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_core.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_bm.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_modem.cpp
  SharedCode/ext_drv/ccci/eccci/ccmni.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_modem_life.cpp
  SharedCode/ext_drv/ccci/eccci/ccci_md_hk.cpp
)

# The modem object, HIF dispatch and state machine; the port proxy and port types (each appends to the list).
include(${CMAKE_CURRENT_LIST_DIR}/SharedCode/ext_drv/ccci/eccci/modem_sources.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/SharedCode/ext_drv/ccci/eccci/port_sources.cmake OPTIONAL)
include(${CMAKE_CURRENT_LIST_DIR}/SharedCode/ext_drv/ccci/eccci/hif/hif_sources.cmake OPTIONAL)
