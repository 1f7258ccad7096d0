// The modem object's life as the PCIe device layer drives it.
#pragma once

struct zel_pci_dev_context;

int ccci_md_probe(zel_pci_dev_context* ctx);
int ccci_md_remove(zel_pci_dev_context* ctx);
int ccci_md_rgu_irq_mask(zel_pci_dev_context* ctx);
