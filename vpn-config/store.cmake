# Configuration store: records, store operations and share links (library vpn_config).
tarvo_module(NAME vpn_config)
