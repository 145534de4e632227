# Records and enumerations of the configuration store (header-only library vpn_config_records),
# for modules that carry them without opening the store.
tarvo_module(NAME vpn_config_records)
