# The fuzz targets and the library whose decoder each one drives; read by the fuzz project
# that builds them and by the main project that runs them under CTest.
set(CORVANE_FUZZ_TARGETS
    lan_wire_fuzz:corvane-network
    lan_record_fuzz:corvane-network
    discovery_datagram_fuzz:corvane-network
    stun_response_fuzz:corvane-network
    signaling_message_fuzz:corvane-network
    phc_string_fuzz:corvane-crypto
    device_key_fuzz:corvane-crypto
    key_text_fuzz:corvane-crypto
    config_json_fuzz:corvane-common
    audit_line_fuzz:corvane-common
    log_filter_fuzz:corvane-common
    id_text_fuzz:corvane-core
    db_row_fuzz:corvane-db)
