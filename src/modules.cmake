# One line per delivered extension module.
korvell_module(korvell_core.config.selvath)
korvell_module(korvell_core.config.thessin)
korvell_module(korvell_core.logger.logging_)
korvell_module(korvell_core.rirora_dera.controller_table.lumbrest)
korvell_module(korvell_core.utils.plimsor)
korvell_module(korvell_core.utils.wexmire)
korvell_module(korvell_core.sqlmodel_ext.field)
