// A jump into the interrupt vector table's page.
        .code16
        ljmp    $0, $0x500
