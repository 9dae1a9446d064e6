// placeholder: replaced when this module is written
