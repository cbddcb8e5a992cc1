# One line per delivered extension module.
korvell_module(korvell_core.config.selvath)
korvell_module(korvell_core.config.thessin)
korvell_module(korvell_core.logger.logging_)
korvell_module(korvell_core.rirora_dera.controller_table.lumbrest)
korvell_module(korvell_core.exception.dunvane)
korvell_module(korvell_core.exception.ferrisk)
korvell_module(korvell_core.utils.gordell)
